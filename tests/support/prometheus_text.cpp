/*
 * Parses Prometheus text into a map from series to value and rejects text that breaks the format's
 * rules, so a test checks the form along with the numbers. parsePrometheusText cuts the text into
 * lines and feeds them in order to one Reader, which sends comments and samples different ways.
 * The Reader remembers families, groups and histograms between lines, because a line's validity
 * depends on those before it. Checks that need a whole histogram wait for finish, after the last
 * line. The first error ends the parse.
 */
#include "tests/support/prometheus_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace vexa::testing {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// Digits are allowed except in first place. The colon is for metric names only: job:rate is one
// metric name, while a label name would stop at job.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a name at *pos; empty when there is none.
std::string readName(std::string_view s, std::size_t* pos, bool colon) {
  std::size_t start = *pos;
  while (*pos < s.size() && nameChar(s[*pos], *pos == start, colon)) ++*pos;
  return std::string(s.substr(start, *pos - start));
}

// Only the three exact spellings give a non-finite value. strtod would also take forms such as inf
// or nan, and turns 1e999 into infinity, so such results are refused, as is a token it does not
// read to the end.
std::optional<double> parseValue(std::string_view token) {
  if (token == "+Inf") return HUGE_VAL;
  if (token == "-Inf") return -HUGE_VAL;
  if (token == "NaN") return std::nan("");
  if (token.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view into the line is not.
  std::string text(token);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isinf(v) || std::isnan(v)) return std::nullopt;
  return v;
}

// The quoted label value at *pos (opening quote included), unescaped.
core::Result<std::string> readLabelValue(std::string_view s, std::size_t* pos) {
  if (*pos >= s.size() || s[*pos] != '"') return core::fail("label value not quoted");
  std::string out;
  for (++*pos; *pos < s.size(); ++*pos) {
    char c = s[*pos];
    if (c == '"') {
      ++*pos;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escaped character; a line that ends in a backslash falls out to the
    // unterminated error.
    if (++*pos == s.size()) break;
    switch (s[*pos]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return core::fail("bad escape in label value");
    }
  }
  return core::fail("unterminated label value");
}

// A missing brace means no labels. Once it is open, a name must follow it and every comma, so {}
// and a trailing comma fail as a bad label name. On success *pos is just past the closing brace.
core::Result<Labels> readLabels(std::string_view s, std::size_t* pos) {
  Labels labels;
  if (*pos >= s.size() || s[*pos] != '{') return labels;
  ++*pos;
  std::set<std::string> seen;
  while (true) {
    std::string name = readName(s, pos, false);
    if (name.empty()) return core::fail("bad label name");
    if (!seen.insert(name).second) return core::fail("label " + name + " twice");
    if (*pos >= s.size() || s[*pos] != '=') return core::fail("no = after label name");
    ++*pos;
    auto value = readLabelValue(s, pos);
    if (!value) return core::fail(value.error());
    labels.emplace_back(std::move(name), std::move(*value));
    if (*pos < s.size() && s[*pos] == ',') {
      ++*pos;
      continue;
    }
    if (*pos < s.size() && s[*pos] == '}') {
      ++*pos;
      return labels;
    }
    return core::fail("labels not closed");
  }
}

core::Result<Sample> parseSample(std::string_view line) {
  std::size_t pos = 0;
  Sample sample;
  sample.name = readName(line, &pos, true);
  if (sample.name.empty()) return core::fail("bad metric name");
  auto labels = readLabels(line, &pos);
  if (!labels) return core::fail(labels.error());
  sample.labels = std::move(*labels);
  if (pos >= line.size() || line[pos] != ' ') return core::fail("no blank before the value");
  std::string_view rest = line.substr(pos + 1);
  // Without a timestamp find gives npos and value is all of rest. For "5 1700" value is "5" and
  // the stamp "1700"; for "5 " the stamp is empty and refused.
  std::string_view value = rest.substr(0, rest.find(' '));
  if (value.size() < rest.size()) {
    std::string_view stamp = rest.substr(value.size() + 1);
    if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
      return core::fail("bad timestamp");
    }
  }
  auto v = parseValue(value);
  if (!v) return core::fail("bad value \"" + std::string(value) + "\"");
  sample.value = *v;
  return sample;
}

// Reverses the unescaping of readLabelValue, so keys look as the text does and a quote inside a
// value cannot be taken for its end.
std::string escapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Labels keep the order they were written in, so a lookup must use that order: x{a="1",b="2"} and
// x{b="2",a="1"} are different keys. With skip "le", the labels op="a",le="5" give x{op="a"}.
std::string seriesKey(const std::string& name, const Labels& labels, std::string_view skip = {}) {
  std::string key = name;
  std::string inner;
  for (const auto& [n, v] : labels) {
    if (n == skip) continue;
    inner += (inner.empty() ? "" : ",") + n + "=\"" + escapeValue(v) + "\"";
  }
  if (!inner.empty()) key += "{" + inner + "}";
  return key;
}

struct Histogram {
  std::vector<std::pair<double, double>> buckets;  // le, count, in order written
  // Optional, so that finish can tell a missing line from a value of 0.
  std::optional<double> sum, count;
};

// The flags catch a repeated HELP or TYPE and a TYPE that comes after samples.
struct Family {
  std::string type = "untyped";
  bool help = false, typed = false, sampled = false;
};

// Call line for each line in text order, then finish once; samples is complete only after that.
class Reader {
 public:
  core::Result<void> line(std::string_view text);
  core::Result<void> finish();
  std::map<std::string, double> samples;

 private:
  core::Result<void> comment(std::string_view text);
  core::Result<void> sample(const Sample& s);
  core::Result<void> enter(const std::string& family);
  std::string familyOf(const std::string& name) const;

  std::map<std::string, Family> families_;
  // Families whose group has ended; a later line of one of them is an error.
  std::set<std::string> done_;
  std::string current_;
  std::map<std::string, Histogram> histograms_;  // by family + labels without le
};

// Keeps the lines of a family together: after lines of a, then b, another line of a fails because
// a went into done_ when b began.
core::Result<void> Reader::enter(const std::string& family) {
  if (family == current_) return {};
  if (done_.contains(family)) return core::fail("lines of " + family + " are not together");
  if (!current_.empty()) done_.insert(current_);
  current_ = family;
  return {};
}

// A suffix is removed only if the base is already known as a histogram. After "# TYPE lat
// histogram", lat_sum belongs to lat, while a gauge named jobs_count remains its own family.
std::string Reader::familyOf(const std::string& name) const {
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    std::string base = name.substr(0, name.size() - suffix.size());
    auto it = families_.find(base);
    if (it != families_.end() && it->second.type == "histogram") return base;
  }
  return name;
}

core::Result<void> Reader::comment(std::string_view text) {
  const bool help = text.starts_with("# HELP ");
  if (!help && !text.starts_with("# TYPE ")) return {};  // an ordinary comment
  // Both prefixes are 7 characters long.
  std::string_view rest = text.substr(7);
  std::size_t pos = 0;
  std::string name = readName(rest, &pos, true);
  if (name.empty() || (pos < rest.size() && rest[pos] != ' ')) return core::fail("bad name");
  if (auto ok = enter(name); !ok) return ok;
  Family& f = families_[name];
  if (help) {
    if (f.help) return core::fail("HELP twice for " + name);
    f.help = true;
    return {};
  }
  std::string type(pos < rest.size() ? rest.substr(pos + 1) : "");
  static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                               "untyped"};
  if (!kTypes.contains(type)) return core::fail("unknown type \"" + type + "\"");
  if (f.typed) return core::fail("TYPE twice for " + name);
  // Earlier samples were already sorted and checked as untyped, so the type can no longer change.
  if (f.sampled) return core::fail("TYPE after a sample of " + name);
  f.typed = true;
  f.type = type;
  return {};
}

core::Result<void> Reader::sample(const Sample& s) {
  const std::string family = familyOf(s.name);
  if (auto ok = enter(family); !ok) return ok;
  Family& f = families_[family];
  f.sampled = true;
  const std::string key = seriesKey(s.name, s.labels);
  // emplace leaves an existing entry alone and reports it, which is how a repeated series is
  // found.
  if (!samples.emplace(key, s.value).second) return core::fail("series " + key + " twice");
  if (f.type != "histogram") {
    if (s.name != family) return core::fail(s.name + " is not a sample of " + family);
    return {};
  }
  // Leaving out le brings the lines of one histogram together: lat_bucket{op="a",le="1"} and
  // lat_sum{op="a"} both land in lat{op="a"}.
  Histogram& h = histograms_[seriesKey(family, s.labels, "le")];
  if (s.name == family + "_sum") {
    h.sum = s.value;
  } else if (s.name == family + "_count") {
    h.count = s.value;
  } else if (s.name == family + "_bucket") {
    auto le = std::find_if(s.labels.begin(), s.labels.end(),
                           [](const auto& l) { return l.first == "le"; });
    if (le == s.labels.end()) return core::fail("bucket without le: " + key);
    auto bound = parseValue(le->second);
    if (!bound) return core::fail("bad le in " + key);
    // Bounds must rise strictly, while counts may stay level. After le 0.1 with count 2, le 0.5
    // with count 2 is fine, but le 0.1 again or a count of 1 fails.
    if (!h.buckets.empty() &&
        (*bound <= h.buckets.back().first || s.value < h.buckets.back().second)) {
      return core::fail("buckets not increasing and cumulative at " + key);
    }
    h.buckets.emplace_back(*bound, s.value);
  } else {
    // Reached by the bare family name, such as lat itself when lat is a histogram.
    return core::fail(s.name + " is not a sample of histogram " + family);
  }
  return {};
}

core::Result<void> Reader::line(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() == '#') return comment(text);
  auto s = parseSample(text);
  if (!s) return core::fail(s.error());
  return sample(*s);
}

// Checks each label set by itself, so one complete set does not cover for another. A family
// declared as a histogram but never sampled has no entry here and passes.
core::Result<void> Reader::finish() {
  for (const auto& [key, h] : histograms_) {
    if (!h.sum || !h.count) return core::fail("histogram " + key + " lacks _sum or _count");
    if (h.buckets.empty() || !std::isinf(h.buckets.back().first)) {
      return core::fail("histogram " + key + " has no +Inf bucket");
    }
    if (h.buckets.back().second != *h.count) {
      return core::fail("histogram " + key + ": _count is not the +Inf bucket");
    }
  }
  return {};
}

}  // namespace

core::Result<std::map<std::string, double>> parsePrometheusText(std::string_view text) {
  // This also guarantees that the find below meets a line feed for every line. Empty text is
  // accepted and gives an empty map.
  if (!text.empty() && text.back() != '\n') return core::fail("text does not end in a line feed");
  Reader reader;
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    ++number;
    if (auto ok = reader.line(text.substr(start, nl - start)); !ok) {
      return core::fail("line " + std::to_string(number) + ": " + ok.error().message());
    }
    start = nl + 1;
  }
  if (auto ok = reader.finish(); !ok) return core::fail(ok.error());
  // A member is not moved out implicitly on return; without std::move the map would be copied.
  return std::move(reader.samples);
}

}  // namespace vexa::testing
