// Token-level reading of "rules.yaml". Every section reader scans the whole file
// token by token (never as a document tree) and keeps its own small state.
//
// A build runs a dozen readers over the same file, and the build command runs
// the whole pipeline three times; scanning is most of the cost of a large rule
// set. The first scan of a file therefore keeps its tokens (type and scalar
// text, all a reader looks at), and a later reader whose file has exactly the
// same bytes replays them. Every reader still opens and reads the file itself,
// so a changed file is scanned again and an unreadable one still fails with
// that reader's own message.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class YamlTokens {
 public:
  // kNotRegular and kTooLarge: see source_file.h.
  enum class OpenResult { kOk, kParserFailed, kFileFailed, kNotRegular, kTooLarge };

  struct Token {
    yaml_token_type_t type;
    std::string text;  // scalar value; empty for other tokens
  };
  using TokenList = std::vector<Token>;

  YamlTokens() = default;
  YamlTokens(const YamlTokens&) = delete;
  YamlTokens& operator=(const YamlTokens&) = delete;
  ~YamlTokens();

  // Initialises the parser, then opens `path`; the readers report the two
  // failures with messages of their own, in this order.
  OpenResult open(const char* path);
  // open(), ending the process with the reader's own message on a failure
  // (the messages of source_file.h for a file that is no source).
  void open_or_die(const char* path, const char* parser_message, const char* file_message);

  // Moves to the next token. Returns false at the stream end or on a scanner
  // error (libyaml reports malformed input that way; the readers treat it as
  // the end of the file, as they would a truncated one).
  bool next();

  yaml_token_type_t type() const { return (*tokens_)[pos_].type; }
  // The current scalar's text (NUL-terminated) and length; only for
  // YAML_SCALAR_TOKEN.
  const char* scalar() const { return (*tokens_)[pos_].text.c_str(); }
  size_t scalar_length() const { return (*tokens_)[pos_].text.size(); }

 private:
  std::shared_ptr<const TokenList> scan(const std::string& bytes);

  yaml_parser_t parser_{};
  bool parser_ready_ = false;
  std::shared_ptr<const TokenList> tokens_;
  size_t pos_ = 0;
  bool started_ = false;
};
