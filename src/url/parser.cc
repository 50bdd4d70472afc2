/*
 * Parses a URL string into a Url, with an optional base for relative input. parse() first repairs
 * invalid UTF-8 lossily and strips the input, then Parser::run() feeds it to step() one byte at a
 * time, with one extra call at the end carrying kEof. Each state either consumes its byte or moves
 * pointer back (--pointer, or a larger rewind) so that the next state reads the same bytes again.
 * States share the byte buffer, the flags and the Url being built. Host text goes to
 * detail::parse_host, and every other component is percent-encoded byte by byte with
 * append_encoded.
 */
#include <cstddef>

#include "base/text.h"
#include "url/internal.h"

namespace mirevo_web::url {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_ascii_hex;

// at() returns this for any index outside the input, so lookahead such as at(pointer + 1) never
// reads out of bounds, and run() can hand each state one final end-of-input step.
constexpr int kEof = -1;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Accepts two bytes, an ASCII letter then ':' or '|', so both "c:" and "C|" count.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// "c:", "c:/x" and "c|?q" qualify, but "c:x" does not, because the third byte must end the
// segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Only `a` is folded, so `lower` must already be lower case: "%2E" matches "%2e".
bool equals_ascii_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

// Percent-encoded dots count, so "%2E%2e" is treated like "..".
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
         equals_ascii_ci(s, "%2e%2e");
}

// A file URL whose whole path is a drive letter such as "c:" keeps it, so ".." cannot climb above
// the drive. An empty path is left as it is.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string preprocess(std::string_view input) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// pointer is signed because states set it to -1 or step it back before run() increments it, which
// makes the same byte be read again in the new state.
struct Parser {
  std::string_view input;
  const Url* base;
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool special = false;  // whether url.scheme is special, kept in step with it
  bool at_sign_seen = false;
  // Set between '[' and ']' so that the colons of an IPv6 literal are not taken as the port
  // separator.
  bool inside_brackets = false;
  // The first ':' in the userinfo moves output from username to password. Any later ':' goes into
  // the password as ordinary data.
  bool password_token_seen = false;
  ptrdiff_t pointer = 0;

  int at(ptrdiff_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= input.size()) return kEof;
    return static_cast<unsigned char>(input[static_cast<size_t>(i)]);
  }
  // What follows the current code point.
  std::string_view remaining() const {
    size_t from = static_cast<size_t>(pointer) + 1;
    return from <= input.size() ? input.substr(from) : std::string_view();
  }
  // Unlike remaining(), this includes the current byte. It returns an empty view once pointer has
  // passed the end.
  std::string_view from_pointer() const {
    size_t from = static_cast<size_t>(pointer);
    return from <= input.size() ? input.substr(from) : std::string_view();
  }
  // Every scheme assignment goes through here, so `special` never falls out of step with
  // url.scheme.
  void set_scheme(std::string scheme) {
    url.scheme = std::move(scheme);
    special = is_special(url.scheme);
  }
  // Relative and RelativeSlash are reached only after base has been checked, so base is non-null
  // here.
  void copy_authority_from_base() {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  }

  Status run();
  Status step(int c);
};

// When step() is called with pointer equal to the input size it receives kEof. If a state moves
// pointer back at that point, the loop runs again, so the new state also sees the end.
Status Parser::run() {
  for (;; ++pointer) {
    if (auto status = step(at(pointer)); !status) return status;
    if (pointer >= static_cast<ptrdiff_t>(input.size())) return {};
  }
}

Status Parser::step(int c) {
  switch (state) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer.push_back(ascii_lower(static_cast<char>(c)));
        state = State::Scheme;
      } else {
        state = State::NoScheme;
        // No scheme can start with this byte, so the same byte is read again as the start of a
        // relative reference.
        --pointer;
      }
      break;

    case State::Scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer.push_back(ascii_lower(static_cast<char>(c)));
      } else if (c == ':') {
        set_scheme(std::move(buffer));
        buffer.clear();
        // For example "file:" goes to File, "http:" against an http base goes to
        // SpecialRelativeOrAuthority, "foo:/x" goes to PathOrAuthority with the '/' consumed, and
        // "mailto:a" gets an opaque path.
        if (url.scheme == "file") {
          state = State::File;
        } else if (special && base && base->scheme == url.scheme) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special) {
          state = State::SpecialAuthoritySlashes;
        } else if (at(pointer + 1) == '/') {
          state = State::PathOrAuthority;
          ++pointer;
        } else {
          url.opaque_path.emplace();
          state = State::OpaquePath;
        }
      } else {
        // Input such as "ab/c" turns out to have no scheme, so the letters gathered so far are
        // dropped and the whole input is read again from the start.
        buffer.clear();
        state = State::NoScheme;
        pointer = -1;  // start over from the first code point
      }
      break;

    case State::NoScheme:
      if (!base) return unexpected(std::string("relative URL without a base"));
      if (base->opaque_path) {
        // Against a base with an opaque path, only a fragment-only reference works: "#y" against
        // "mailto:x" gives "mailto:x#y".
        if (c != '#') {
          return unexpected(std::string("relative URL against a base that cannot be a base"));
        }
        set_scheme(base->scheme);
        url.opaque_path = base->opaque_path;
        url.query = base->query;
        url.fragment.emplace();
        state = State::Fragment;
      } else if (base->scheme != "file") {
        state = State::Relative;
        --pointer;
      } else {
        state = State::File;
        --pointer;
      }
      break;

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(pointer + 1) == '/') {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++pointer;
      } else {
        state = State::Relative;
        --pointer;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --pointer;
      }
      break;

    case State::Relative:
      set_scheme(base->scheme);
      if (c == '/' || (special && c == '\\')) {
        state = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          url.query.reset();
          shorten_path(url);
          state = State::Path;
          --pointer;
        }
      }
      break;

    case State::RelativeSlash:
      if (special && (c == '/' || c == '\\')) {
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state = State::Authority;
      } else {
        copy_authority_from_base();
        state = State::Path;
        --pointer;
      }
      break;

    case State::SpecialAuthoritySlashes:
      // Missing slashes are tolerated: in "http:h" the 'h' is read again as the start of the
      // authority.
      if (c == '/' && at(pointer + 1) == '/') {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++pointer;
      } else {
        state = State::SpecialAuthorityIgnoreSlashes;
        --pointer;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --pointer;
      }
      break;

    case State::Authority:
      if (c == '@') {
        // A second '@' means the earlier one belonged to the userinfo. It is put back as "%40" in
        // front of this part, which is then appended to whichever field is current.
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (char b : buffer) {
          if (b == ':' && !password_token_seen) {
            password_token_seen = true;
            continue;
          }
          append_encoded(password_token_seen ? url.password : url.username,
                         static_cast<unsigned char>(b), EncodeSet::Userinfo);
        }
        buffer.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        if (at_sign_seen && buffer.empty()) {
          return unexpected(std::string("missing host after credentials"));
        }
        // Moves back by the buffer length plus one so that Host rereads the raw bytes that
        // followed the last '@'. In "u@h:80/", reaching '/' with buffer "h:80" moves back five
        // bytes, and run() then advances to 'h'.
        pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::Host;
      } else {
        buffer.push_back(static_cast<char>(c));
      }
      break;

    case State::Host:
      if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return unexpected(std::string("missing host before port"));
        auto host = detail::parse_host(buffer, !special);
        if (!host) return unexpected(std::move(host).error());
        url.host = std::move(*host);
        buffer.clear();
        state = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        --pointer;
        // Non-special schemes may have an empty host, which is passed on to parse_host.
        if (special && buffer.empty()) return unexpected(std::string("missing host"));
        auto host = detail::parse_host(buffer, !special);
        if (!host) return unexpected(std::move(host).error());
        url.host = std::move(*host);
        buffer.clear();
        state = State::PathStart;
      } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer.push_back(static_cast<char>(c));
      }
      break;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer.push_back(static_cast<char>(c));
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
        if (!buffer.empty()) {
          uint32_t port = 0;
          for (char d : buffer) {
            port = port * 10 + static_cast<uint32_t>(d - '0');
            // The check runs after each digit, so the value stays far below the uint32_t limit.
            // "65536" fails on its last digit, and "0080" reads as 80.
            if (port > 0xFFFF) return unexpected(std::string("port out of range"));
          }
          if (default_port(url.scheme) == port) {
            url.port.reset();
          } else {
            url.port = static_cast<uint16_t>(port);
          }
          buffer.clear();
        }
        state = State::PathStart;
        --pointer;
      } else {
        return unexpected(std::string("invalid port"));
      }
      break;

    case State::File:
      set_scheme("file");
      // The host starts empty and is replaced below when the reference inherits from a file base.
      url.host = Host{Host::Kind::Empty};
      if (c == '/' || c == '\\') {
        state = State::FileSlash;
      } else if (base && base->scheme == "file") {
        url.host = base->host;
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          url.query.reset();
          // A reference that starts with a drive letter, such as "d:/x", replaces the base path
          // instead of being resolved against it.
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path(url);
          } else {
            url.path.clear();
          }
          state = State::Path;
          --pointer;
        }
      } else {
        state = State::Path;
        --pointer;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state = State::FileHost;
      } else {
        if (base && base->scheme == "file") {
          url.host = base->host;
          if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
              is_normalized_windows_drive_letter(base->path[0])) {
            url.path.push_back(base->path[0]);
          }
        }
        state = State::Path;
        --pointer;
      }
      break;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer;
        if (is_windows_drive_letter(buffer)) {
          state = State::Path;  // the buffer becomes the first path segment
        } else if (buffer.empty()) {
          url.host = Host{Host::Kind::Empty};
          state = State::PathStart;
        } else {
          auto host = detail::parse_host(buffer, false);
          if (!host) return unexpected(std::move(host).error());
          // "localhost" becomes the empty host.
          if (host->kind == Host::Kind::Domain && host->text == "localhost") {
            host = Host{Host::Kind::Empty};
          }
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        }
      } else {
        buffer.push_back(static_cast<char>(c));
      }
      break;

    case State::PathStart:
      if (special) {
        state = State::Path;
        // For special URLs, one leading '/' or '\' is consumed here. Any other byte is read again
        // as part of the path.
        if (c != '/' && c != '\\') --pointer;
      } else if (c == '?') {
        url.query.emplace();
        state = State::Query;
      } else if (c == '#') {
        url.fragment.emplace();
        state = State::Fragment;
      } else if (c != kEof) {
        state = State::Path;
        if (c != '/') --pointer;
      }
      break;

    case State::Path:
      if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
        bool slash = c == '/' || (special && c == '\\');
        // A ".." segment removes the previous one. At the end of the path it also adds an empty
        // segment, so "/a/b/.." gives "/a/". A "." at the end adds an empty segment in the same
        // way.
        if (is_double_dot(buffer)) {
          shorten_path(url);
          if (!slash) url.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) url.path.emplace_back();
        } else {
          // Only the first segment of a file path is normalised: "c|" becomes "c:".
          if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
            buffer[1] = ':';
          }
          url.path.push_back(std::move(buffer));
        }
        buffer.clear();
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        }
      } else {
        append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
      }
      break;

    case State::OpaquePath:
      if (c == '?') {
        url.query.emplace();
        state = State::Query;
      } else if (c == '#') {
        url.fragment.emplace();
        state = State::Fragment;
      } else if (c == ' ') {
        int next = at(pointer + 1);
        // Encoded before '?' or '#' so that the space survives a round trip.
        *url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
      } else if (c != kEof) {
        append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
      }
      break;

    case State::Query:
      if (c == '#') {
        url.fragment.emplace();
        state = State::Fragment;
      } else if (c != kEof) {
        // Special schemes use the wider SpecialQuery set.
        append_encoded(*url.query, static_cast<unsigned char>(c),
                       special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      }
      break;

    case State::Fragment:
      if (c != kEof) {
        append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
      }
      break;
  }
  return {};
}

}  // namespace

// A scheme is special when it has a default port, or when it is "file".
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// `lossy` owns the repaired text and `text` owns the stripped text, and both outlive the
// string_views that the parser keeps into them.
Result<Url> parse(std::string_view input, const Url* base) {
  std::string lossy;
  if (!is_valid_utf8(input)) {
    lossy = utf8_lossy(input);
    input = lossy;
  }
  std::string text = preprocess(input);
  Parser parser{text, base};
  if (auto status = parser.run(); !status) return unexpected(std::move(status).error());
  return std::move(parser.url);
}

}  // namespace mirevo_web::url
