// ravik-plan: prints the read requests the driver will send for a start
// document, and warnings about what in it will not work.
//
//   ravik-plan examples/start.json
//   ravik-plan --json --strict - < start.json
//
// Exit status: 0; 1 when the document cannot be read or does not parse;
// 3 with --strict when there are warnings.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "plan.h"

int main(int argc, char** argv) {
  CLI::App cli{"Shows the read requests ravik sends for a start document, and what in it will not work."};
  std::string path = "-";
  bool json = false, strict = false;
  cli.add_option("document", path, "start document (JSON); - or none: standard input");
  cli.add_flag("--json", json, "print the plan as JSON");
  cli.add_flag("--strict", strict, "exit with status 3 when there are warnings");
  CLI11_PARSE(cli, argc, argv);

  std::stringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "ravik-plan: cannot read " << path << "\n";
      return 1;
    }
    text << in.rdbuf();
  }
  auto plan = readplan::makePlan(text.str());
  if (!plan) {
    std::cerr << "ravik-plan: the document does not parse: " << plan.error().text() << "\n";
    return 1;
  }
  std::cout << (json ? readplan::renderJson(*plan) : readplan::renderText(*plan));
  return strict && !plan->Warnings.empty() ? 3 : 0;
}
