/*
 * Turns directory mappings written as old=new into option words for a command line that passes
 * through one or two shells. A text may hold the placeholder {rgid}, which preprocessTM replaces
 * with the shard's group id; this has to come before addTablespaceMappings, which reads the id
 * from the digits in both directories. Tablespace mappings become words for the requested group
 * alone, while external mappings carry no group and are instead checked by a remote command for an
 * existing old directory. Both kinds share the same splitting, path checks and escaping, and the
 * first bad text fails the whole list.
 */
#include "internal/cases/backup/strategy/mappings.h"

#include <charconv>

#include "internal/entities/cluster/shard_name.h"
#include "internal/exec/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::strategy {

// Quotes the word for a shell and then doubles each percent sign, so a%b carries a%%b. A later
// step that reads %% as a literal percent sign gives the original text back.
std::string Word(std::string_view w) {
  std::string out;
  for (char ch : exec::ShellQuote(w)) {
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

// For two shells the word is quoted twice, since each shell removes one level. The percent signs
// are doubled once, in the outer Word call, whatever the number of layers.
std::string LayeredWord(std::string_view w, ShellLayers layers) {
  return layers == ShellLayers::Two ? Word(exec::ShellQuote(w)) : Word(w);
}

core::Result<std::string> RgIDInputPreprocessor::Preprocess(const core::Context&, const std::string& shard,
                                                            const std::string& text) const {
  if (text.empty()) return core::Fail(ErrInvalidInput);
  static constexpr std::string_view kPlaceholder = "{rgid}";
  // Returned before the shard name is parsed, so a name without a group id is an error only for
  // texts that use the placeholder.
  if (text.find(kPlaceholder) == std::string::npos) return text;
  auto id = entities::cluster::RgID(shard);
  if (!id) return core::Fail(id.error());
  const std::string number = std::to_string(*id);
  std::string out = text;
  // Replaces every occurrence and resumes the search after the inserted number. With group id 12,
  // /a{rgid}=/b{rgid} becomes /a12=/b12.
  for (size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + number.size())) {
    out.replace(at, kPlaceholder.size(), number);
  }
  return out;
}

// Keeps the order of the texts and returns either all of them or the first error, which is also
// set on the span; no partial list gets out.
core::Result<std::vector<std::string>> preprocessTM(const core::Context& ctx, const RgIDInputPreprocessor& prep,
                                                    const std::string& shard, const std::vector<std::string>& texts,
                                                    const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  log->Debugw("preprocess tablespace mappings", "shard", shard, "tbMappings", texts);
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto tm = prep.Preprocess(sctx, shard, text);
    if (!tm) {
      log->Errorw("failed to preprocess tablespace mappings", "error", tm.error());
      return core::Fail(span->SetError(tm.error()));
    }
    log->Debugw("replaced tablespace mapping", "tm", *tm);
    out.push_back(std::move(*tm));
  }
  return out;
}

// Splits at the last equals sign, so the old directory may contain one: /a=b=/c gives /a=b and /c.
// Without any sign the whole text is the first part and the second is empty.
std::pair<std::string, std::string> splitByPathAware(std::string_view text) {
  const size_t at = text.rfind('=');
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// Puts a backslash before each equals sign within a path, so that it can be told from the one
// separating the two directories. buildMapping thus turns /a=b and /c into /a\=b=/c.
std::string escapePath(std::string_view dir) {
  std::string out;
  for (char ch : dir) {
    if (ch == '=') out += '\\';
    out += ch;
  }
  return out;
}

std::string buildMapping(std::string_view old_dir, std::string_view new_dir) {
  return escapePath(old_dir) + "=" + escapePath(new_dir);
}

// Takes the last run of digits anywhere in the path, not just at its end: /data/ts_12/x gives 12,
// and /ts1/disk3 gives 3. Digits are compared as plain characters, so the locale has no influence.
core::Result<int> extractRgID(std::string_view dir) {
  size_t end = dir.size();
  while (end > 0 && (dir[end - 1] < '0' || dir[end - 1] > '9')) --end;
  if (end == 0) return core::Fail(ErrRgIDNotFound);
  size_t begin = end;
  while (begin > 0 && dir[begin - 1] >= '0' && dir[begin - 1] <= '9') --begin;
  int id = 0;
  const auto [ptr, ec] = std::from_chars(dir.data() + begin, dir.data() + end, id);
  // A run of digits too large for int makes from_chars report an error, which is returned with the
  // digits instead of a cut-off id.
  if (ec != std::errc() || ptr != dir.data() + end) {
    return core::Fail(core::Errorf("group id {} out of range", dir.substr(begin, end - begin)));
  }
  return id;
}

// Checks for the equals sign first, as the split accepts texts without one, and then requires both
// directories to be absolute. The returned directories are unescaped; the escaped forms are made
// here just for the log.
core::Result<std::pair<std::string, std::string>> commonValidationMappings(const std::string& text,
                                                                           const logger::LoggerPtr& log) {
  if (text.find('=') == std::string::npos) return core::Fail(ErrMissedEquals);
  auto [old_dir, new_dir] = splitByPathAware(text);
  log->Debugw("escaped dirs", "escapedOldDir", escapePath(old_dir), "escapedNewDir", escapePath(new_dir));
  if (!old_dir.starts_with('/')) return core::Fail(core::Errorw(ErrOldDirNotPath, "{}: {}", ErrOldDirNotPath, old_dir));
  if (!new_dir.starts_with('/')) return core::Fail(core::Errorw(ErrNewDirNotPath, "{}: {}", ErrNewDirNotPath, new_dir));
  return std::make_pair(std::move(old_dir), std::move(new_dir));
}

// Both directories must name the same group, so /old/1=/new/2 is refused. The errors for a missing
// id say which side lacked it and keep the cause.
core::Result<int> getTablespaceMappingRgID(const std::string& old_dir, const std::string& new_dir,
                                           const logger::LoggerPtr& log) {
  auto old_id = extractRgID(old_dir);
  if (!old_id) {
    return core::Fail(core::WrapText(fmt::format("{}: {}", ErrOldDirWithoutRgID, old_id.error()),
                                     ErrOldDirWithoutRgID, old_id.error()));
  }
  auto new_id = extractRgID(new_dir);
  if (!new_id) {
    return core::Fail(core::WrapText(fmt::format("{}: {}", ErrNewDirWithoutRgID, new_id.error()),
                                     ErrNewDirWithoutRgID, new_id.error()));
  }
  log->Debugw("shard directories check", "oldDirShard", *old_id, "newDirShard", *new_id);
  if (*old_id != *new_id) return core::Fail(ErrRgIDsNotMatching);
  return *old_id;
}

core::Result<tablespaceMapping> validateAndGetTablespaceMappingRgID(const std::string& text,
                                                                   const logger::LoggerPtr& log) {
  auto dirs = commonValidationMappings(text, log);
  if (!dirs) return core::Fail(dirs.error());
  auto id = getTablespaceMappingRgID(dirs->first, dirs->second, log);
  if (!id) return core::Fail(id.error());
  // The mapping is stored in escaped form for the command line, while the new directory is kept as
  // it was written.
  return tablespaceMapping{*id, buildMapping(dirs->first, dirs->second), dirs->second};
}

core::Result<TablespaceWords> addTablespaceMappings(int group_id, const std::vector<std::string>& texts,
                                                    ShellLayers layers, const logger::LoggerPtr& log) {
  TablespaceWords out;
  for (const auto& text : texts) {
    auto tm = validateAndGetTablespaceMappingRgID(text, log);
    if (!tm) {
      log->Errorw("an error occurred while validating and get tablespace mapping", "error", tm.error(), "tm", text);
      return core::Fail(tm.error());
    }
    log->Debugw("tablespace mapping shards", "shard", tm->shard, "rgID", group_id);
    // For group 2, the texts /a1=/b1 and /a2=/b2 give one option with /a2=/b2. The option and its
    // value are separate words, and only the value is quoted.
    if (tm->shard == group_id) {
      log->Debugw("adding tablespace mapping", "tm", tm->tmBuilded);
      out.words.push_back("--tablespace-mapping");
      out.words.push_back(LayeredWord(tm->tmBuilded, layers));
    }
    // Outside the condition on purpose of the result: newDirs lists the targets of all groups,
    // here /b1 and /b2, not just those of group_id.
    out.newDirs.push_back(tm->newDir);
  }
  return out;
}

namespace {

// Only the outcome of ls counts, so its output is discarded. Failing to create the command returns
// that error as it is, while a failed run is reported as ErrOldDirNotExist with the cause
// attached.
core::Error isOldPathExists(const core::Context& ctx, const exec::CommandFactory& factory, const std::string& host,
                            const std::string& dir, const logger::LoggerPtr& log) {
  const std::string shown = "ls -ld " + exec::ShellQuote(dir);
  auto cmd = factory.NewRemoteCommand(ctx, host, "ls -ld", {dir});
  if (!cmd) {
    log->Errorw("failed create remote command", "error", cmd.error(), "command", shown);
    return cmd.error();
  }
  exec::DiscardWriter discard;
  (*cmd)->WithStdout(discard).WithStderr(discard);
  if (auto err = (*cmd)->Run()) {
    log->Errorw("failed execute remote command", "error", err, "command", shown);
    return core::WrapText(fmt::format("{}: {}", ErrOldDirNotExist, err), ErrOldDirNotExist, err);
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> addExternalMappings(const core::Context& ctx,
                                                           const exec::CommandFactory& factory,
                                                           const std::string& host,
                                                           const std::vector<std::string>& texts, ShellLayers layers,
                                                           const logger::LoggerPtr& log) {
  std::vector<std::string> words;
  for (const auto& text : texts) {
    auto dirs = commonValidationMappings(text, log);
    if (!dirs) {
      log->Errorw("an error occurred while validating external mapping", "error", dirs.error(), "em", text);
      return core::Fail(dirs.error());
    }
    // Runs after the text has passed validation, so a malformed mapping costs no remote call, and
    // uses the unescaped directory, since the backslashes belong to the mapping syntax and not to
    // the path.
    if (auto err = isOldPathExists(ctx, factory, host, dirs->first, log)) return core::Fail(err);
    const std::string em = buildMapping(dirs->first, dirs->second);
    log->Debugw("adding external mapping", "em", em);
    words.push_back("--external-mapping");
    words.push_back(LayeredWord(em, layers));
  }
  return words;
}

}  // namespace vvz::cases::backup::strategy
