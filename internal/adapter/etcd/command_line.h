#pragma once
// The process's own command line, as the metadata-lock record keeps it.

#include <string>
#include <vector>

namespace vvz::adapter::etcd {

// The argument vector the process was started with, program first.
std::vector<std::string> ProcessArguments();

// The same arguments with the values of secret options ("--password" and
// its short form "-p" of the credentials command, "--s3-secret-key")
// replaced by "******", whether the value is the next word or attached.
std::vector<std::string> MaskSecretArguments(std::vector<std::string> args);

}  // namespace vvz::adapter::etcd
