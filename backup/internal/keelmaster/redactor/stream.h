// Salted hashing of the user data in a byte stream, chunk by chunk.
//
// On every line (a line ends after "\n"), each run of at least one byte between "<ud>" and the
// first "</ud>" after that byte is replaced, from left to right without overlap, by "<ud>", the
// lower-case hexadecimal SHA-1 of the salt followed by the run, and "</ud>". That is the pattern
// "(<ud>)(.+?)(</ud>)" applied line by line: "<ud></ud>" stays, nested tags are hashed up to the
// first closing tag, a run never crosses a line end. Text outside runs is copied unchanged, and
// chunk boundaries change nothing, also inside tags.
//
// Memory: text outside a run passes straight through; only a run whose closing tag has not come
// yet is held, so memory is bounded by the longest such run on one line, not by the stream.
//
// A StreamRedactor belongs to one owner; it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace backup::keelmaster::redactor {

// The lower-case hexadecimal SHA-1 of a followed by b.
std::string Sha1Hex(std::string_view a, std::string_view b);

class StreamRedactor {
 public:
  // Called once for each line (the last one too, without its line end) whose numbers of "<ud>"
  // and of "</ud>" differ; such a line is redacted all the same.
  using UnbalancedLine = std::function<void()>;

  StreamRedactor(std::string_view salt, UnbalancedLine on_unbalanced);
  ~StreamRedactor();
  StreamRedactor(const StreamRedactor&) = delete;
  StreamRedactor& operator=(const StreamRedactor&) = delete;

  // Appends to out the redacted form of everything that the bytes seen so far decide.
  void Write(std::string_view chunk, std::string& out);
  // The end of the stream: appends what is still held (an unclosed run, part of a tag) as it is.
  void Finish(std::string& out);

 private:
  // Matches one tag whose first byte occurs nowhere else in it, so a mismatch restarts at once.
  struct TagMatcher {
    std::string_view tag;
    std::size_t matched = 0;
    // True when c completes the tag.
    bool Feed(char c);
  };

  void Step(char c, std::string& out);
  void EndLine(std::string& out);
  void Flush(std::string& out);

  UnbalancedLine on_unbalanced_;
  EVP_MD_CTX* salted_;      // has taken in the salt; copied for each run
  EVP_MD_CTX* run_digest_;

  bool inside_ = false;      // an opening tag was seen and its run is held in run_
  TagMatcher open_{"<ud>"};  // outside: the bytes of a possible opening tag, held back
  TagMatcher close_{"</ud>"};
  std::string run_;  // inside: every byte after the opening tag, a partial closing tag included

  // Tag counts of the current line, independent of the matching above.
  TagMatcher count_open_{"<ud>"};
  TagMatcher count_close_{"</ud>"};
  std::size_t opens_ = 0;
  std::size_t closes_ = 0;
};

}  // namespace backup::keelmaster::redactor
