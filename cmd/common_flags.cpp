/*
 * Gives a command its store and logging options, bound to variables the caller owns. Defaults go
 * into those variables first, the options are then declared over them, and finally each option is
 * marked persistent and environment-variable help is added. Parsing the command later writes
 * straight into the caller's variables, so cfg, logLevel and logFormat must outlive the command's
 * use.
 */
#include "cmd/common_flags.h"

#include <limits>

#include "internal/docgen/docgen.h"
#include "internal/flagutil/flagutil.h"

namespace vvz::cmd {

void AddCommonFlags(cli::Command* command, entities::store::ClusterStoreConnInfo* cfg, std::string* logLevel,
                    std::string* logFormat) {
  // These assignments must stay above the add_option calls: capture_default_str takes the default
  // shown in the help from the bound variable's value at that moment. Set later, the help would
  // show whatever the caller passed in.
  cfg->ClusterName = "cluster0";
  cfg->StoreConnInfo.Endpoints = kDefaultStoreEndpoint;
  cfg->StoreTimeout = core::Second * 5;
  cfg->Retries = 5;
  cfg->SessionTimeout = 30;
  *logLevel = "info";
  *logFormat = "text";

  std::vector<cli::Flag*> flags{
      command->add_option("--cluster-name", cfg->ClusterName, "cluster name")->capture_default_str(),
      command
          ->add_option("--store-endpoints", cfg->StoreConnInfo.Endpoints,
                       "a comma-delimited list of store endpoints (use https scheme for tls communication)")
          ->capture_default_str(),
      command->add_option("--store-ca-file", cfg->StoreConnInfo.CAFile,
                          "verify certificates of HTTPS-enabled store using this CA bundle"),
      command->add_option("--store-cert-file", cfg->StoreConnInfo.CertFile,
                          "certificate file for client identification to the store"),
      command->add_option("--store-key", cfg->StoreConnInfo.Key,
                          "private key file for client identification to the store"),
      flagutil::AddDurationFlag(command, "--store-timeout", &cfg->StoreTimeout,
                                "store timeout with default 5s (example 100ms, 3s, 2m, 1h, etc)"),
      // No attempt at all would never reach the store: at least one.
      command->add_option("--retries", cfg->Retries, "store retries")
          ->capture_default_str()
          ->check(cli::Range(uint32_t{1}, std::numeric_limits<uint32_t>::max())),
      command->add_option("--session-timeout", cfg->SessionTimeout, "lock session timeout in seconds")
          ->capture_default_str(),
      command->add_option("--log-level", *logLevel, "error|warn|info|debug")->capture_default_str(),
      command->add_option("--log-format", *logFormat, "text|json")->capture_default_str(),
  };
  for (auto* f : flags) flagutil::MarkPersistent(f);

  // Names are written without the leading dashes; VariableName turns one into its variable under
  // the VRK prefix, so "cluster-name" is documented as VRK_CLUSTER_NAME. A renamed option has to
  // be renamed here too, as nothing ties the two lists together.
  for (const char* name : {"cluster-name", "store-endpoints", "log-level", "retries", "store-ca-file",
                           "store-cert-file", "store-timeout", "session-timeout", "store-key"}) {
    docgen::AddEnvHelp(flagutil::VariableName("VRK", name),
                       std::string("An alternative to setting the **--") + name + "** option");
  }
}

}  // namespace vvz::cmd
