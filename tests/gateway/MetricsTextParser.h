// MetricsTextParser: a strict reader of the text exposition format 0.0.4 for the tests.
//
// ParseExposition accepts only what a scraper must accept and what the gateway writes:
// every family has one HELP and one TYPE line before its samples, and its samples follow
// together; names and label names are valid, label values use only the escapes \\, \" and
// \n; a series appears once; counters are not negative; a histogram's series have
// ascending "le" buckets ending in +Inf, cumulative counts, a _count equal to the +Inf
// bucket and a _sum. Blank lines, other comments and timestamps are refused. Any breach
// raises std::runtime_error naming the line.
#ifndef GW_TESTS_GATEWAY_METRICSTEXTPARSER_H_
#define GW_TESTS_GATEWAY_METRICSTEXTPARSER_H_

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gw::gateway::test {

using TLabels = std::map<std::string, std::string>;

// One sample line: Name is the full sample name, so a histogram's samples carry their "_bucket",
// "_sum" or "_count" suffix. Labels is a sorted map, so two samples compare equal whatever order
// their labels were written in.
struct TMetricSample {
  std::string Name;
  TLabels Labels;
  double Value = 0;
};

// Samples are kept in text order, which CheckHistogram relies on for the order of the buckets.
// Help holds the unescaped text. An empty Help or Type means the family's HELP or TYPE line has
// not been read yet.
struct TMetricFamily {
  std::string Name;
  std::string Help;
  std::string Type;
  std::vector<TMetricSample> Samples;

  // The value of the sample ASuffix-named with exactly ALabels; NaN when there is none.
  [[nodiscard]] double Value(const TLabels& ALabels, std::string_view ASuffix = "") const {
    // The full name is Name plus ASuffix: family "req" with ASuffix "_count" matches sample
    // "req_count". The labels must match exactly, so asking for a bucket needs its "le" in
    // ALabels. A series appears only once, so the first match is the only one.
    for (const TMetricSample& sample : Samples)
      if (sample.Name == Name + std::string(ASuffix) && sample.Labels == ALabels)
        return sample.Value;
    // NaN compares unequal to every value, 0 included, so an expectation on a missing sample fails
    // instead of passing by chance.
    return std::nan("");
  }
};

namespace detail {

// A one-use reader. Read dispatches each line to ReadHelp, ReadType or ReadSample. Families only
// ever grow at the back of FFamilies. FSeenNames stops a family from coming back after another
// one, and FSeries stops a series from being written twice. Checks that need a whole family run
// after the last line. FText is a view, so the text must outlive the reader.
class TExpositionReader {
 public:
  explicit TExpositionReader(std::string_view AText) : FText(AText) {}

  std::vector<TMetricFamily> Read() {
    // Because every line, the last included, ends in a line feed, find never returns npos inside
    // the loop. Empty text gives no families.
    if (!FText.empty() && FText.back() != '\n') Fail("the text does not end with a line feed");
    std::size_t start = 0;
    while (start < FText.size()) {
      const std::size_t end = FText.find('\n', start);
      // The counter is raised before the line is read, so Fail reports the 1-based number of the
      // line being read.
      ++FLine;
      ReadLine(FText.substr(start, end - start));
      start = end + 1;
    }
    // A family with only HELP or only TYPE and no samples, and a histogram's overall structure,
    // can only be judged once all lines are read.
    for (const TMetricFamily& family : FFamilies) CheckFamily(family);
    return FFamilies;
  }

 private:
  [[noreturn]] void Fail(const std::string& AWhat) const {
    throw std::runtime_error("line " + std::to_string(FLine) + ": " + AWhat);
  }

  // This is the [a-zA-Z_:][a-zA-Z0-9_:]* rule. The cast to unsigned char keeps isalnum defined for
  // bytes of 0x80 and above.
  static bool IsMetricName(std::string_view AName) {
    if (AName.empty() || (AName[0] >= '0' && AName[0] <= '9')) return false;
    for (const char c : AName)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
    return true;
  }
  // Label names follow the same rule without ':'. Names starting with "__" are refused.
  static bool IsLabelName(std::string_view AName) {
    if (AName.empty() || (AName[0] >= '0' && AName[0] <= '9') || AName.starts_with("__"))
      return false;
    for (const char c : AName)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
  }

  // The prefixes need exactly one blank, so "#HELP x" or "# help x" count as other comments and
  // are refused.
  void ReadLine(std::string_view ALine) {
    if (ALine.empty()) Fail("blank line");
    if (ALine.starts_with("# HELP ")) return ReadHelp(ALine.substr(7));
    if (ALine.starts_with("# TYPE ")) return ReadType(ALine.substr(7));
    if (ALine.starts_with("#")) Fail("a comment that is neither HELP nor TYPE");
    ReadSample(ALine);
  }

  // The family named AName, which may only be the latest one: a family's lines go together.
  TMetricFamily& FamilyForDescription(std::string_view AName) {
    if (!IsMetricName(AName)) Fail("invalid metric name \"" + std::string(AName) + "\"");
    // A new family is opened only when the name differs from the latest one. A name that is not
    // the latest but was seen before means its lines were split, e.g. HELP a, TYPE a, a 1, HELP b,
    // TYPE a fails at the second TYPE a.
    if (FFamilies.empty() || FFamilies.back().Name != AName) {
      if (FSeenNames.contains(std::string(AName))) Fail("family " + std::string(AName) + " again");
      FSeenNames.insert(std::string(AName));
      FFamilies.push_back({std::string(AName), {}, {}, {}});
    }
    TMetricFamily& family = FFamilies.back();
    // This keeps every HELP and TYPE ahead of the family's samples.
    if (!family.Samples.empty()) Fail("HELP or TYPE after samples of " + family.Name);
    return family;
  }

  void ReadHelp(std::string_view ARest) {
    // The help text is everything after the first blank. With no text at all, the view stays empty
    // and fails as "empty HELP" below.
    const std::size_t blank = ARest.find(' ');
    TMetricFamily& family = FamilyForDescription(ARest.substr(0, blank));
    if (!family.Help.empty()) Fail("second HELP for " + family.Name);
    const std::string_view text =
        blank == std::string_view::npos ? std::string_view() : ARest.substr(blank + 1);
    std::string help;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        help += text[i];
        continue;
      }
      if (++i == text.size()) Fail("HELP ends in a backslash");
      if (text[i] == '\\')
        help += '\\';
      else if (text[i] == 'n')
        help += '\n';
      else
        Fail("invalid escape in HELP");
    }
    // An empty help is also refused because an empty Help stands for "no HELP yet": letting it
    // through would let a second HELP pass the check above.
    if (help.empty()) Fail("empty HELP");
    family.Help = help;
  }

  void ReadType(std::string_view ARest) {
    const std::size_t blank = ARest.find(' ');
    if (blank == std::string_view::npos) Fail("TYPE without a type");
    TMetricFamily& family = FamilyForDescription(ARest.substr(0, blank));
    if (!family.Type.empty()) Fail("second TYPE for " + family.Name);
    // The type is the whole rest of the line, so a trailing blank makes it unknown.
    const std::string type(ARest.substr(blank + 1));
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    if (!kTypes.contains(type)) Fail("unknown type \"" + type + "\"");
    family.Type = type;
  }

  // The family a sample name belongs to: the latest family, by its type's sample names.
  TMetricFamily& FamilyOfSample(const std::string& AName) {
    // A sample must belong to the latest family, and that family must already have both HELP and
    // TYPE.
    if (FFamilies.empty()) Fail("sample " + AName + " before any HELP and TYPE");
    TMetricFamily& family = FFamilies.back();
    if (family.Help.empty() || family.Type.empty())
      Fail("sample of " + family.Name + " without HELP or TYPE");
    // A histogram takes only its three suffixed names. Every other type, summary included, takes
    // only the bare family name.
    const bool matches = family.Type == "histogram"
                             ? AName == family.Name + "_bucket" || AName == family.Name + "_sum" ||
                                   AName == family.Name + "_count"
                             : AName == family.Name;
    if (!matches) Fail("sample " + AName + " outside its family (after " + family.Name + ")");
    return family;
  }

  // APos enters on the character after the name and leaves just past '}'. Without '{' there are no
  // labels. "{}" is accepted only while no label has been read, so a trailing comma as in {a="1",}
  // fails on a label name. The name is everything up to the next '=', so stray characters land in
  // it and fail IsLabelName.
  TLabels ReadLabels(std::string_view AText, std::size_t& APos) {
    TLabels labels;
    if (APos >= AText.size() || AText[APos] != '{') return labels;
    ++APos;
    for (bool first = true;; first = false) {
      if (APos < AText.size() && AText[APos] == '}' && first) break;
      const std::size_t equals = AText.find('=', APos);
      if (equals == std::string_view::npos) Fail("label without '='");
      const std::string name(AText.substr(APos, equals - APos));
      if (!IsLabelName(name)) Fail("invalid label name \"" + name + "\"");
      APos = equals + 1;
      if (APos >= AText.size() || AText[APos] != '"') Fail("label value without quotes");
      std::string value;
      for (++APos;; ++APos) {
        if (APos >= AText.size()) Fail("unterminated label value");
        const char c = AText[APos];
        if (c == '"') break;
        if (c == '\n') Fail("line feed inside a label value");
        if (c != '\\') {
          value += c;
          continue;
        }
        if (++APos >= AText.size()) Fail("label value ends in a backslash");
        // Label values accept the escapes \\, \" and \n. A raw line feed cannot occur, because
        // lines were already split on it.
        if (AText[APos] == '\\')
          value += '\\';
        else if (AText[APos] == '"')
          value += '"';
        else if (AText[APos] == 'n')
          value += '\n';
        else
          Fail("invalid escape in a label value");
      }
      // Skips the closing quote.
      ++APos;
      // A label name given twice in one sample is refused.
      if (!labels.emplace(name, value).second) Fail("label " + name + " twice");
      if (APos < AText.size() && AText[APos] == ',') {
        ++APos;
        continue;
      }
      if (APos < AText.size() && AText[APos] == '}') break;
      Fail("expected ',' or '}' after a label");
    }
    ++APos;
    return labels;
  }

  // Only the exact spellings "+Inf", "-Inf" and "NaN" give non-finite values. Other forms that
  // strtod takes, such as "inf", "nan" or "1e999" (which overflows to infinity), are refused by
  // the isinf/isnan test and the search for i, I, n and N. The blank and tab search refuses
  // leading whitespace, which strtod would skip. For example, "12.5" gives 12.5 and " 12.5" fails.
  double ReadValue(std::string_view AText) {
    if (AText == "+Inf") return INFINITY;
    if (AText == "-Inf") return -INFINITY;
    if (AText == "NaN") return NAN;
    const std::string text(AText);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || std::isinf(value) ||
        std::isnan(value) || text.find_first_of(" \tiInN") != std::string::npos)
      Fail("invalid value \"" + text + "\"");
    return value;
  }

  void ReadSample(std::string_view ALine) {
    std::size_t pos = 0;
    while (pos < ALine.size() && ALine[pos] != '{' && ALine[pos] != ' ') ++pos;
    const std::string name(ALine.substr(0, pos));
    if (!IsMetricName(name)) Fail("invalid sample name \"" + name + "\"");
    TMetricFamily& family = FamilyOfSample(name);
    TMetricSample sample{name, ReadLabels(ALine, pos), 0};
    if (pos >= ALine.size() || ALine[pos] != ' ') Fail("no blank before the value");
    const std::string_view value = ALine.substr(pos + 1);
    // Exactly one value follows the single blank. Another blank means a timestamp or a second
    // value.
    if (value.find(' ') != std::string_view::npos) Fail("a timestamp or a second value");
    sample.Value = ReadValue(value);
    std::string key = name;
    // The \x01 and \x02 separators keep distinct name and label combinations from producing the
    // same key.
    for (const auto& [label, text] : sample.Labels) key += "\x01" + label + "\x02" + text;
    if (!FSeries.insert(key).second) Fail("series written twice: " + name);
    // The condition is written as !(v >= 0), so a NaN counter is refused as well.
    if (family.Type == "counter" && !(sample.Value >= 0)) Fail("negative counter " + name);
    family.Samples.push_back(std::move(sample));
  }

  // Series are grouped by their labels without "le". For example, le="0.1" 2, le="1" 5, le="+Inf"
  // 5, _sum 3.2, _count 5 passes. Swapping the first two buckets fails "not ascending", and a
  // _count of 4 fails the last comparison.
  void CheckHistogram(const TMetricFamily& AFamily) const {
    // Series by their labels without "le".
    std::map<TLabels, std::vector<const TMetricSample*>> buckets;
    std::map<TLabels, std::pair<int, int>> sumAndCount;
    std::map<TLabels, double> counts;
    for (const TMetricSample& sample : AFamily.Samples) {
      TLabels labels = sample.Labels;
      if (sample.Name.ends_with("_bucket")) {
        if (labels.erase("le") != 1) throw std::runtime_error(AFamily.Name + ": bucket without le");
        buckets[labels].push_back(&sample);
      } else {
        if (labels.contains("le")) throw std::runtime_error(AFamily.Name + ": le outside a bucket");
        auto& found = sumAndCount[labels];
        if (sample.Name.ends_with("_sum")) ++found.first;
        if (sample.Name.ends_with("_count")) {
          ++found.second;
          counts[labels] = sample.Value;
        }
      }
    }
    for (const auto& [labels, series] : buckets) {
      double bound = -INFINITY;
      double count = 0;
      for (const TMetricSample* sample : series) {
        const double le = sample->Labels.at("le") == "+Inf"
                              ? INFINITY
                              : std::strtod(sample->Labels.at("le").c_str(), nullptr);
        // bound starts at -Inf, so an "le" of "-Inf" already fails here. After the loop, an
        // infinite bound can therefore only be +Inf as the last bucket.
        if (!(le > bound)) throw std::runtime_error(AFamily.Name + ": le not ascending");
        if (sample->Value < count) throw std::runtime_error(AFamily.Name + ": not cumulative");
        bound = le;
        count = sample->Value;
      }
      if (!std::isinf(bound)) throw std::runtime_error(AFamily.Name + ": no +Inf bucket");
      // operator[] inserts (0,0) for a series with buckets but no _sum or _count, which makes this
      // check fail. The series keys are unique, so a count other than 1 here can only be 0.
      if (sumAndCount[labels] != std::make_pair(1, 1))
        throw std::runtime_error(AFamily.Name + ": a series without one _sum and one _count");
      if (counts[labels] != count)
        throw std::runtime_error(AFamily.Name + ": _count differs from the +Inf bucket");
    }
    // By this point every bucket series has a key in sumAndCount, so the sizes differ only when a
    // _sum or _count has no buckets.
    if (sumAndCount.size() != buckets.size())
      throw std::runtime_error(AFamily.Name + ": _sum or _count without buckets");
  }

  // Errors from here name the family instead of a line, because the whole text has been read by
  // then.
  void CheckFamily(const TMetricFamily& AFamily) const {
    if (AFamily.Help.empty() || AFamily.Type.empty())
      throw std::runtime_error(AFamily.Name + ": HELP or TYPE missing");
    if (AFamily.Type == "histogram") CheckHistogram(AFamily);
  }

  // FText is the view given to the constructor. FLine is the number of the line being read.
  std::string_view FText;
  int FLine = 0;
  std::vector<TMetricFamily> FFamilies;
  std::set<std::string> FSeenNames;
  std::set<std::string> FSeries;
};

}  // namespace detail

// The families of AText, in order; raises std::runtime_error for any breach of the format.
inline std::vector<TMetricFamily> ParseExposition(std::string_view AText) {
  // The reader is a temporary, so the families are returned by value and AText need only live for
  // the call.
  return detail::TExpositionReader(AText).Read();
}

// The family named AName of AFamilies; raises when there is none.
inline const TMetricFamily& FamilyNamed(const std::vector<TMetricFamily>& AFamilies,
                                        std::string_view AName) {
  // Family names are unique (FSeenNames enforces this), so the first match is the only one.
  for (const TMetricFamily& family : AFamilies)
    if (family.Name == AName) return family;
  throw std::runtime_error("no family " + std::string(AName));
}

}  // namespace gw::gateway::test

#endif  // GW_TESTS_GATEWAY_METRICSTEXTPARSER_H_
