// Token-level reading of "rules.yaml". Every section reader scans the whole file
// token by token (never as a document tree) and keeps its own small state; this
// wrapper owns the file and the libyaml parser so that every exit path releases
// both, and hands out one token at a time.
#pragma once

#include <yaml.h>

#include <cstdio>

class YamlTokens {
 public:
  enum class OpenResult { kOk, kParserFailed, kFileFailed };

  YamlTokens() = default;
  YamlTokens(const YamlTokens&) = delete;
  YamlTokens& operator=(const YamlTokens&) = delete;
  ~YamlTokens();

  // Initialises the parser, then opens `path`; the readers report the two
  // failures with messages of their own, in this order.
  OpenResult open(const char* path);

  // Scans the next token into *this. Returns false at the stream end or on a
  // scanner error (libyaml reports malformed input that way; the readers treat
  // it as the end of the file, as they would a truncated one).
  bool next();

  yaml_token_type_t type() const { return token_.type; }
  // The current scalar's text (NUL-terminated) and length; only for
  // YAML_SCALAR_TOKEN.
  const char* scalar() const { return reinterpret_cast<const char*>(token_.data.scalar.value); }
  size_t scalar_length() const { return token_.data.scalar.length; }

 private:
  void release_token();

  yaml_parser_t parser_{};
  yaml_token_t token_{};
  FILE* file_ = nullptr;
  bool parser_ready_ = false;
  bool have_token_ = false;
};
