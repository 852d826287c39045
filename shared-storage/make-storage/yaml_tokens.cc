/*
 * Turns a YAML file into a list of tokens and hands them out one at a time. open() sets up the
 * parser, reads the whole file and takes its tokens from a process-wide map keyed by path or from
 * scan(), which runs libyaml over the bytes. next() then only steps an index through that list.
 * The list is shared and constant, so several readers can replay it, each at its own position.
 */
#include "make-storage/yaml_tokens.h"

#include "make-storage/fail.h"
#include "make-storage/source_file.h"

#include <map>
#include <utility>

namespace {

struct KeptFile {
  std::string bytes;
  std::shared_ptr<const YamlTokens::TokenList> tokens;
};

// The last scanned content of each path, for this process only.
std::map<std::string, KeptFile>& kept_files() {
  static std::map<std::string, KeptFile> files;
  return files;
}

}  // namespace

YamlTokens::~YamlTokens() {
  if (parser_ready_) yaml_parser_delete(&parser_);
}

std::shared_ptr<const YamlTokens::TokenList> YamlTokens::scan(const std::string& bytes) {
  auto tokens = std::make_shared<TokenList>();
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
  for (;;) {
    yaml_token_t token;
    // A scanner error only ends the loop: the tokens gathered before it are still returned.
    if (!yaml_parser_scan(&parser_, &token)) break;
    const yaml_token_type_t type = token.type;
    if (type == YAML_STREAM_END_TOKEN || type == YAML_NO_TOKEN) {
      yaml_token_delete(&token);
      break;
    }
    Token kept{type, {}};
    if (type == YAML_SCALAR_TOKEN) {
      kept.text.assign(reinterpret_cast<const char*>(token.data.scalar.value), token.data.scalar.length);
    }
    // Frees libyaml's scalar buffer, so the text has to be copied before this.
    yaml_token_delete(&token);
    tokens->push_back(std::move(kept));
  }
  return tokens;
}

YamlTokens::OpenResult YamlTokens::open(const char* path) {
  if (!yaml_parser_initialize(&parser_)) return OpenResult::kParserFailed;
  parser_ready_ = true;
  SourceOpen opened;
  FILE* file = open_source(path, &opened);
  if (opened == SourceOpen::kNotRegular) return OpenResult::kNotRegular;
  if (opened == SourceOpen::kTooLarge) return OpenResult::kTooLarge;
  if (file == nullptr) return OpenResult::kFileFailed;
  std::string bytes;
  const bool complete = read_source(file, path, &bytes);
  std::fclose(file);
  auto kept = kept_files().find(path);
  // Whole contents are compared, so an edit that keeps the size is noticed. Readers of a replaced
  // entry still co-own their old list.
  if (complete && kept != kept_files().end() && kept->second.bytes == bytes) {
    tokens_ = kept->second.tokens;
  } else {
    tokens_ = scan(bytes);
    // A read error leaves a truncated text: scanned as such, never kept.
    if (complete) kept_files()[path] = KeptFile{std::move(bytes), tokens_};
  }
  return OpenResult::kOk;
}

void YamlTokens::open_or_die(const char* path, const char* parser_message, const char* file_message) {
  switch (open(path)) {
    case OpenResult::kOk:
      return;
    case OpenResult::kParserFailed:
      die("%s", parser_message);
    case OpenResult::kFileFailed:
      die("%s", file_message);
    case OpenResult::kNotRegular:
    case OpenResult::kTooLarge:
      // The same messages as the line lists'.
      open_source_or_die(path);
      // Reached only if this second open succeeds, as when the path was replaced in between.
      die("%s", file_message);
  }
}

// The first call stays at index 0. With two tokens, calls give 0, 1, then false. Without a
// successful open() there is no list, hence the null check.
bool YamlTokens::next() {
  if (tokens_ == nullptr) return false;
  if (started_) {
    ++pos_;
  } else {
    started_ = true;
  }
  return pos_ < tokens_->size();
}
