#pragma once
// Secrets read from files: for systemd credentials and container secrets,
// which hand a secret over as a file rather than as a value in the
// configuration. Each entry pairs a secret's setting with the setting that
// names its file (`mq.mqtt.password` and `mq.mqtt.passwordFile`); the file
// setting becomes a configuration key of its own.

#include <string>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"

namespace driver {

struct SecretFile {
  const char* valueKey;  // dotted key of the secret, e.g. "mq.mqtt.password"
  const char* fileKey;   // dotted key that names its file, e.g. "mq.mqtt.passwordFile"
  std::string& (*value)(Config&);
  std::string& (*file)(Config&);
};

// Reads one secret's file: at most 64 KiB, one trailing newline (or CRLF)
// dropped. The error says why (never what was read).
common::Result<std::string> ReadSecretFile(const std::string& path);

// Every secret that may come from a file.
const std::vector<SecretFile>& SecretFiles();

// Reads each named file once and puts its content, without one trailing
// newline, in place of the secret's value. When both are set the file wins
// and `warnings` gets a text naming both settings (never the secret). A file
// that cannot be read fails with a text naming its setting and its path.
common::Status ReadSecretFiles(Config& cfg, std::vector<std::string>& warnings);

}  // namespace driver
