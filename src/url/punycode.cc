// Punycode (RFC 3492). The textbook decoder inserts each code point into the output as it goes
// and the textbook encoder rescans the whole label once per distinct code point; both are
// quadratic, which a hostile page turns into a stall with one long label. Here insertions are
// resolved afterwards and the rescans become prefix counts, both over a Fenwick tree.
#include <algorithm>
#include <bit>
#include <vector>

#include "url/internal.h"

namespace mirevo_web::url::detail {
namespace {

constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint64_t kInitialN = 0x80, kInitialBias = 72;
constexpr uint64_t kCodePointLimit = 0x110000;

uint64_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint64_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

uint64_t threshold(uint64_t k, uint64_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

char digit_char(uint64_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

// Counts of marked positions 0..size-1: mark, unmark, count below a position, and find the
// k-th marked one, each in O(log size).
class MarkedPositions {
 public:
  MarkedPositions(size_t size, bool all_marked, uint64_t& steps)
      : tree_(size + 1, 0), steps_(steps) {
    if (!all_marked) return;
    for (size_t i = 1; i <= size; ++i) {
      tree_[i] += 1;
      size_t parent = i + (i & -i);
      if (parent <= size) tree_[parent] += tree_[i];
    }
    steps_ += size;
  }

  void add(size_t position, int64_t change) {
    for (size_t i = position + 1; i < tree_.size(); i += i & -i) {
      tree_[i] += change;
      ++steps_;
    }
  }

  // Marked positions in [0, end).
  uint64_t count_below(size_t end) const {
    int64_t sum = 0;
    for (size_t i = end; i > 0; i -= i & -i) {
      sum += tree_[i];
      ++steps_;
    }
    return static_cast<uint64_t>(sum);
  }

  // The (k+1)-th marked position; there must be more than k.
  size_t find(uint64_t k) const {
    size_t position = 0;
    auto rest = static_cast<int64_t>(k);
    for (size_t step = std::bit_floor(tree_.size() - 1); step > 0; step >>= 1) {
      if (position + step < tree_.size() && tree_[position + step] <= rest) {
        position += step;
        rest -= tree_[position];
      }
      ++steps_;
    }
    return position;
  }

 private:
  std::vector<int64_t> tree_;
  uint64_t& steps_;
};

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view digits, uint64_t* steps) {
  uint64_t work = 0;
  struct Insertion {
    uint64_t position;
    char32_t code_point;
  };
  const size_t delimiter = digits.rfind('-');
  const size_t basic = delimiter == std::string_view::npos ? 0 : delimiter;
  for (size_t k = 0; k < basic; ++k) {
    if (static_cast<unsigned char>(digits[k]) >= 0x80) return std::nullopt;
  }
  // A leading '-' with nothing before it is a digit, and so an error.
  size_t at = basic > 0 ? basic + 1 : 0;

  std::vector<Insertion> insertions;
  uint64_t n = kInitialN, i = 0, bias = kInitialBias;
  while (at < digits.size()) {
    const uint64_t length = basic + insertions.size() + 1;
    // i may only grow while n + i / length stays a code point; this also keeps it far from
    // overflowing.
    const uint64_t limit = (kCodePointLimit - n) * length;
    const uint64_t old_i = i;
    uint64_t weight = 1;
    for (uint64_t k = kBase;; k += kBase) {
      if (at >= digits.size()) return std::nullopt;
      ++work;
      const int digit = digit_value(digits[at++]);
      if (digit < 0) return std::nullopt;
      if (static_cast<uint64_t>(digit) > (limit - 1 - i) / weight) return std::nullopt;
      i += static_cast<uint64_t>(digit) * weight;
      const uint64_t t = threshold(k, bias);
      if (static_cast<uint64_t>(digit) < t) break;
      // Saturated, any further non-zero digit fails the check above.
      weight = weight > limit / (kBase - t) ? limit : weight * (kBase - t);
    }
    bias = adapt(i - old_i, length, old_i == 0);
    n += i / length;
    i %= length;
    if (n >= 0xD800 && n <= 0xDFFF) return std::nullopt;
    insertions.push_back({i, static_cast<char32_t>(n)});
    ++i;
  }

  // Backwards, each insertion takes the free slot that its position counts to; what was there
  // before it keeps its order around it. The basic code points fill the slots left over.
  const size_t total = basic + insertions.size();
  std::u32string out(total, U'\0');
  MarkedPositions free_slots(total, true, work);
  for (size_t k = insertions.size(); k-- > 0;) {
    const size_t slot = free_slots.find(insertions[k].position);
    out[slot] = insertions[k].code_point;
    free_slots.add(slot, -1);
  }
  size_t next_basic = 0;
  for (char32_t& c : out) {
    if (c == U'\0')
      c = static_cast<unsigned char>(digits[next_basic++]);  // inserted ones are >= 0x80
  }
  work += total;
  if (steps) *steps += work;
  return out;
}

std::string punycode_encode(std::u32string_view label, uint64_t* steps) {
  uint64_t work = 0;
  std::string out;
  std::vector<std::pair<char32_t, size_t>> pending;  // non-basic code points and positions
  MarkedPositions handled_positions(label.size(), false, work);
  for (size_t j = 0; j < label.size(); ++j) {
    if (label[j] < kInitialN) {
      out.push_back(static_cast<char>(label[j]));
      handled_positions.add(j, 1);
    } else {
      pending.emplace_back(label[j], j);
    }
  }
  const uint64_t basic = out.size();
  if (basic > 0) out.push_back('-');
  std::sort(pending.begin(), pending.end());
  work += label.size();

  auto append_number = [&](uint64_t q, uint64_t bias) {
    for (uint64_t k = kBase;; k += kBase) {
      const uint64_t t = threshold(k, bias);
      if (q < t) break;
      out.push_back(digit_char(t + (q - t) % (kBase - t)));
      q = (q - t) / (kBase - t);
      ++work;
    }
    out.push_back(digit_char(q));
  };

  // The textbook loop's delta, got from counts: for each occurrence of the next code point m,
  // the number of positions before it (since the previous occurrence) that hold a code point
  // below m.
  uint64_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  for (size_t group = 0; group < pending.size();) {
    const char32_t m = pending[group].first;
    delta += (m - n) * (handled + 1);
    n = m;
    size_t from = 0;
    size_t group_end = group;
    for (; group_end < pending.size() && pending[group_end].first == m; ++group_end) {
      const size_t position = pending[group_end].second;
      delta += handled_positions.count_below(position) - handled_positions.count_below(from);
      append_number(delta, bias);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
      from = position + 1;
    }
    delta += handled_positions.count_below(label.size()) - handled_positions.count_below(from);
    for (; group < group_end; ++group) handled_positions.add(pending[group].second, 1);
    ++delta;
    ++n;
  }
  if (steps) *steps += work;
  return out;
}

}  // namespace mirevo_web::url::detail
