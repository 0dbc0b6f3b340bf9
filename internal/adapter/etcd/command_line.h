#pragma once
// The process's own command line, as the metadata-lock record keeps it.

#include <string>
#include <vector>

namespace vvz::adapter::etcd {

// The argument vector the process was started with, program first.
std::vector<std::string> ProcessArguments();

// The same arguments with the values of secret options (every long option
// with a secret name such as "--password" or "--s3-secret-key", and "-p"
// of the credentials command) replaced by "******", whether the value is
// the next word or attached; every other word passes through the one
// masker (core::MaskSecretArgs).
std::vector<std::string> MaskSecretArguments(std::vector<std::string> args);

// The command line that the records of this run show (the metadata-lock
// holder, the command history, configuration revisions). The command-line
// frame sets it once the command is parsed, masked by the parsed command's
// secret flags; until then it is MaskSecretArguments(ProcessArguments()).
void SetRecordedCommandLine(std::vector<std::string> args);
std::vector<std::string> RecordedCommandLine();

}  // namespace vvz::adapter::etcd
