// Token-level reading of "rules.yaml". Every section reader scans the whole file
// token by token (never as a document tree) and keeps its own small state:
// through a KeyValueWalk, which alone tells keys from values, and for the
// sections of records (rules, rule groups, false-positive rules) through a
// RecordWalk, which alone tells where a record starts and ends and which of
// its keys a value belongs to.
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
#include <cstring>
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

// The walk over key/value tokens that every section reader makes. Key and
// value indicator tokens are consumed here: they only say whether the scalars
// after them are keys (after a key indicator) or values (after a value
// indicator, and at the start of the file).
class KeyValueWalk {
 public:
  explicit KeyValueWalk(YamlTokens& tokens) : tokens_(tokens) {}

  // Moves to the next token that is not a key or value indicator. Returns
  // false at the end of the tokens.
  bool next() {
    while (tokens_.next()) {
      const yaml_token_type_t type = tokens_.type();
      if (type == YAML_KEY_TOKEN) {
        key_ = true;
      } else if (type == YAML_VALUE_TOKEN) {
        key_ = false;
      } else {
        return true;
      }
    }
    return false;
  }

  yaml_token_type_t type() const { return tokens_.type(); }
  // For a scalar: whether it is a key.
  bool is_key() const { return key_; }
  // Whether the current token is a key scalar with the text `name`.
  bool at_key(const char* name) const {
    return type() == YAML_SCALAR_TOKEN && key_ && std::strcmp(scalar(), name) == 0;
  }
  const char* scalar() const { return tokens_.scalar(); }
  size_t scalar_length() const { return tokens_.scalar_length(); }

 private:
  YamlTokens& tokens_;
  bool key_ = false;
};

// The walk over the records of one kind. A record starts at a key scalar
// `record` met outside a record and ends at the next block end, wherever it
// is. Inside a record, a key scalar selects the key (through `lookup`, a
// yaml_keys.h table) that the value scalars after it belong to; the key stays
// selected into the next record unless the reader forgets it.
template <class Key>
class RecordWalk {
 public:
  enum class Event {
    kOther,        // any other token; see at_outside_key()
    kRecordStart,  // the key scalar that starts a record
    kKey,          // a key scalar inside a record; key() is now its key
    kValue,        // a value scalar inside a record, belonging to key()
  };

  RecordWalk(YamlTokens& tokens, const char* record, Key (*lookup)(const char*))
      : walk_(tokens), record_(record), lookup_(lookup) {}

  // Moves to the next token. Returns false at the end of the tokens.
  bool next() {
    if (!walk_.next()) return false;
    event_ = Event::kOther;
    switch (walk_.type()) {
      case YAML_BLOCK_END_TOKEN:
        in_record_ = false;
        break;
      case YAML_SCALAR_TOKEN:
        if (!in_record_) {
          if (walk_.at_key(record_)) {
            in_record_ = true;
            event_ = Event::kRecordStart;
          }
        } else if (walk_.is_key()) {
          key_ = lookup_(walk_.scalar());
          event_ = Event::kKey;
        } else {
          event_ = Event::kValue;
        }
        break;
      default:
        break;
    }
    return true;
  }

  Event event() const { return event_; }
  yaml_token_type_t type() const { return walk_.type(); }
  // Whether the current token is a key scalar `name` outside any record.
  bool at_outside_key(const char* name) const { return !in_record_ && walk_.at_key(name); }
  Key key() const { return key_; }
  void forget_key() { key_ = Key::kNone; }
  const char* scalar() const { return walk_.scalar(); }

 private:
  KeyValueWalk walk_;
  const char* record_;
  Key (*lookup_)(const char*);
  bool in_record_ = false;
  Key key_ = Key::kNone;
  Event event_ = Event::kOther;
};
