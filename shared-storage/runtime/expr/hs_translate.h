// Turns a stored PCRE expression (its pattern text and the options compiled
// into its block) into an expression and flags for Hyperscan that answer the
// same question the runtime asks of the block: does it match the subject
// somewhere, yes or no. Captures, match positions and which alternative won do
// not matter to any caller, so constructs that differ only there (lazy or
// greedy repeats, alternation order) are exact.
//
// Forms:
//   kExact      Hyperscan compiled the expression with `flags`; its answer is
//               the block's answer (no PCRE run needed).
//   kPrefilter  only HS_FLAG_PREFILTER compiled it (`flags` includes it):
//               Hyperscan matches at least every subject the block matches, so
//               "no match" is final and "match" must be confirmed by PCRE.
//   kRefused    nothing Hyperscan takes is known to be equivalent; `why` says
//               why and `expression` is empty. The block runs under PCRE.
//
// Rewritings (each is exact for the yes/no answer):
//   - the detection wrapper: a pattern "^W*?R" or "^W*R", W a class that
//     matches every byte ([\s\S], [\S\s], [\w\W], [\W\w], [\d\D], [\D\d], or
//     '.' under DOTALL), R the rest with no top-level '|', matches a subject
//     iff R matches at some offset of it: W* can consume any prefix, and R
//     sees the same subject (its lookbehinds, '^', '\A', '$' look at the same
//     bytes and positions either way). With MULTILINE too, since '^' always
//     holds at offset 0. So R is searched unanchored; an anchor at the start
//     of R ("^[\s\S]*?(?:^abc)") thereby becomes a start anchor Hyperscan
//     takes. Whether the run is anchored no longer matters: the wrapper's '^'
//     only ever matched at offset 0.
//   - an anchored run (the block's PCRE_ANCHORED bit, which PCRE also sets for
//     a pattern it finds anchored, or PCRE_ANCHORED passed at run time) of a
//     pattern P without the wrapper: "\A(?:P)" ("\A(?:P\n)" under
//     PCRE_EXTENDED, where the newline ends a trailing '#' comment and is
//     otherwise ignored). Not done when P could end inside a quotation (\Q
//     without \E), or when an option group inside P may switch extended mode
//     on or off, since the added ')' could then join a comment or the newline
//     count as a character.
//   - PCRE_EXTENDED: "(?x)" put in front (Hyperscan has no flag for it).
//   - CASELESS, DOTALL, MULTILINE: the Hyperscan flags of the same meaning.
//     PCRE's built-in character tables and Hyperscan's agree byte for byte on
//     \s \w \d \b \h \v '.', the POSIX classes and case folding (ASCII only)
//     outside UTF-8 mode.
//   - options with no effect on whether a block matches: UNGREEDY,
//     NO_AUTO_CAPTURE, DUPNAMES, EXTRA, NO_START_OPTIMIZE (it only changes
//     what (*COMMIT)-style verbs do, and Hyperscan takes none), NO_AUTO_POSSESS,
//     NEWLINE_LF (the library default), AUTO_CALLOUT (no callout is set).
//   - options Hyperscan cannot honour but only narrows (DOLLAR_ENDONLY,
//     FIRSTLINE): prefilter form at best, since without them the expression
//     matches a superset.
// Refused outright: UTF-8 or UCP mode (Hyperscan's behaviour on invalid
// UTF-8 is undefined, while PCRE refuses such a subject), other newline
// conventions and JavaScript compatibility (they change what '.', '^' and '$'
// match both ways), any option bit not named above, a leading "(*" verb, and
// a pattern text holding a NUL byte (the block was compiled from the text up
// to it, so the text is not what the block holds).
//
// Every flag set always carries HS_FLAG_SINGLEMATCH (one answer is enough) and
// HS_FLAG_ALLOWEMPTY (a pattern that can match the empty string matches every
// subject under PCRE too).
#pragma once

#include <cstddef>
#include <string>

struct hs_database;

namespace ovra_internal {

enum class HsForm { kExact, kPrefilter, kRefused };

struct HsExpression {
  std::string expression;  // what hs_compile takes (no NUL inside); empty when refused
  unsigned flags = 0;      // hs_compile flags, HS_FLAG_PREFILTER for the prefilter form
  HsForm form = HsForm::kRefused;
  std::string why;  // kPrefilter: why not exact; kRefused: why not at all; else empty
};

// pattern[0, length): the stored pattern text as the record keeps it;
// pcre_options: the options compiled into the stored block
// (PCRE_INFO_OPTIONS). The answer is for runs without PCRE_ANCHORED (the
// block's own PCRE_ANCHORED bit is honoured). A null pattern is refused.
HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options);

// The same for runs that pass PCRE_ANCHORED to pcre_exec when anchored_run.
HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options, bool anchored_run);

// The same, keeping the database compiled on the way: *database receives it
// (HS_MODE_BLOCK, the answer's flags; null when refused), for the caller to
// release with hs_free_database().
HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options, bool anchored_run,
                                     hs_database** database);

}  // namespace ovra_internal
