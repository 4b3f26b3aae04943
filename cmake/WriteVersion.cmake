# cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P WriteVersion.cmake
# Writes the program's version and the commit it is built from into OUTPUT.
# Runs at every build, but rewrites the file only when the text changes, so a
# build of the same commit recompiles nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" diff --quiet HEAD --
                  RESULT_VARIABLE changed ERROR_QUIET)
  if(changed)
    string(APPEND commit "-dirty")
  endif()
endif()

file(WRITE "${OUTPUT}.new"
  "// Written by cmake/WriteVersion.cmake at build time.\n"
  "#include \"version.h\"\n\n"
  "namespace build {\n"
  "const char* const kVersion = \"${VERSION}\";\n"
  "const char* const kCommit = \"${commit}\";\n"
  "}  // namespace build\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
