#include "make-storage/yaml_tokens.h"

YamlTokens::~YamlTokens() {
  release_token();
  if (parser_ready_) yaml_parser_delete(&parser_);
  if (file_ != nullptr) std::fclose(file_);
}

YamlTokens::OpenResult YamlTokens::open(const char* path) {
  if (!yaml_parser_initialize(&parser_)) return OpenResult::kParserFailed;
  parser_ready_ = true;
  file_ = std::fopen(path, "rb");
  if (file_ == nullptr) return OpenResult::kFileFailed;
  yaml_parser_set_input_file(&parser_, file_);
  return OpenResult::kOk;
}

void YamlTokens::release_token() {
  if (have_token_) {
    yaml_token_delete(&token_);
    have_token_ = false;
  }
}

bool YamlTokens::next() {
  release_token();
  if (!parser_ready_ || file_ == nullptr) return false;
  if (!yaml_parser_scan(&parser_, &token_)) return false;
  have_token_ = true;
  return token_.type != YAML_STREAM_END_TOKEN && token_.type != YAML_NO_TOKEN;
}
