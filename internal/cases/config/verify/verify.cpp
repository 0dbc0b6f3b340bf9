/*
 * Checks a specification text in stages and stops at the first failure: strict decoding, the sign
 * of the replication factor, placeholder passwords, the cluster rules, then the server parameters.
 * The rules run on a local converted spec that is dropped on return, so the caller gets only an
 * error or none. The parameter validator is given the table from the decoded file, not from the
 * converted spec.
 */
#include "internal/cases/config/verify/verify.h"

#include <sstream>

#include "internal/cases/config/generate/generate.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::verify {

namespace {

// The value tree of the first JSON value of text, or nothing when text
// does not start with a well-formed value.
std::optional<json::ordered_json> firstValue(std::string_view text) {
  // Reading through a stream lets the parser stop after one value; parsing the whole string would
  // reject trailing text.
  std::istringstream in{std::string(text)};
  json::ordered_json tree;
  try {
    in >> tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return tree;
}

}  // namespace

core::Result<entities::cluster::ClusterSpecNew> DecodeSpecFile(std::string_view text) {
  entities::cluster::ClusterSpecNew spec;
  core::Error err;
  if (auto tree = firstValue(text)) {
    err = json::FromJSON(*tree, spec, json::DecodeOptions{.strict = true});
  } else {
    // Malformed: the codec names the fault itself.
    err = json::Decode(text, spec, json::DecodeOptions{.strict = true});
    // Keeps text that firstValue rejected from ending as a success, even if the codec reports no
    // error.
    if (!err) err = core::New("malformed JSON");
  }
  if (err) return core::Fail(core::Errorw(err, "failed to decode spec: {}", err));
  return spec;
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto logger = log ? log : logger::silent::New();
  if (!validator) return span->SetError(core::New("no parameter validator"));
  if (!provider) return span->SetError(core::New("no option template provider"));

  auto file = DecodeSpecFile(spec);
  if (!file) return span->SetError(file.error());
  const int repfactor = file->Repfactor.value_or(0);
  // Has to precede the mask below, which would turn -1 into 65535.
  if (repfactor < 0) return span->SetError(core::Errorf("invalid repfactor: {}", repfactor));
  if (auto err = generate::CheckNoPlaceholderPassword(*file)) return span->SetError(err);

  auto full = file->ConvertToOld();
  if (auto err = full.ClusterSpec->ValidateAndFix(sctx, logger, static_cast<uint16_t>(repfactor & 0xffff), *provider)) {
    return span->SetError(err);
  }
  if (auto err = validator->ValidatePgParameters(
          sctx, file->ShardSpec.PGParameters.value_or(entities::shard::PGParameters{}))) {
    return span->SetError(core::Errorw(err, "failed to validate PgParameters: {}", err));
  }
  return {};
}

}  // namespace vvz::cases::config::verify
