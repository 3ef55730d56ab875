// Text helpers with JavaScript semantics: toFixed, String(number), Number(), UTF-16 counting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace vantle::text {
namespace {

// The table requires toFixed to round the double's exact binary value half up. Real ties such as
// 0.25 and 2.5 go up, while literals that only look like ties, such as 1.005 and 0.35, are stored
// just below them and go down. A negative input that rounds to zero keeps its minus sign, but
// negative zero itself prints unsigned.
TEST(BaseText, ToFixedRoundsTheExactValueHalfUp) {
  struct Case {
    double value;
    int digits;
    const char* expected;
  };
  const Case cases[] = {
      {0.25, 1, "0.3"},      // a tie on the exact value goes up (printf gives 0.2)
      {0.0625, 3, "0.063"},  // exact tie
      {1.005, 2, "1.00"},    // 1.005 is really 1.00499999999999989...
      {2.5, 0, "3"},
      {0.35, 1, "0.3"},  // 0.35 is really 0.34999...
      {-1.25, 1, "-1.3"},
      {0, 2, "0.00"},
      {12.3456, 1, "12.3"},
      {99.95, 1, "100.0"},
      {1e21, 2, "1e+21"},
      {-0.0001, 3, "-0.000"},
      {-0.04, 1, "-0.0"},
      {-0.0, 2, "0.00"},
      {5e-7, 6, "0.000000"},    // really 4.99999999999999977e-07
      {1.5e-6, 6, "0.000002"},  // really 1.50000000000000004e-06
      {5e-324, 6, "0.000000"},
      {1e20, 3, "100000000000000000000.000"},
      {0.1, 20, "0.10000000000000000555"},  // beyond 17 digits: the long form
  };
  // Streaming the value and the digit count into the failure message names the failing row, since
  // the loop has no SCOPED_TRACE.
  for (const auto& c : cases) EXPECT_EQ(toFixed(c.value, c.digits), c.expected) << c.value << " " << c.digits;
}

TEST(BaseText, JsNumberAndParseNumber) {
  // jsNumber must give the shortest text that reads back as the same double, which takes seventeen
  // significant digits for 0.1 + 0.2, and it prints negative zero as plain 0.
  EXPECT_EQ(jsNumber(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(jsNumber(3), "3");
  EXPECT_EQ(jsNumber(-0.0), "0");
  EXPECT_EQ(jsNumber(std::nan("")), "NaN");
  EXPECT_EQ(jsNumber(std::numeric_limits<double>::infinity()), "Infinity");
  // parseNumber accepts surrounding blanks and exponent notation. It returns NaN rather than a
  // prefix value when other characters follow the number.
  EXPECT_EQ(parseNumber(" 42 "), 42);
  EXPECT_EQ(parseNumber("1.5e2"), 150);
  EXPECT_TRUE(std::isnan(parseNumber("12abc")));
  EXPECT_TRUE(std::isnan(parseNumber("abc")));
}

TEST(BaseText, RoundingAndClamping) {
  // Halves go toward positive infinity, so -2.5 gives -2 and -0.5 gives 0. The largest double
  // below one half must still give 0, not be pushed up to 1.
  EXPECT_EQ(roundHalfUp(2.5), 3);
  EXPECT_EQ(roundHalfUp(-2.5), -2);
  EXPECT_EQ(roundHalfUp(0.49999999999999994), 0);
  EXPECT_EQ(roundHalfUp(-0.5), 0);
  // From 2^52 up every double is already an integer, so rounding must return it unchanged instead
  // of landing on an even neighbour.
  EXPECT_EQ(roundHalfUp(4503599627370497.0), 4503599627370497.0);  // 2^52 + 1 stays odd
  EXPECT_EQ(roundHalfUp(-4503599627370497.0), -4503599627370497.0);
  // clampScore rounds half up and limits the result to 0..100: 100.4 gives 100, -3 gives 0 and
  // 49.5 gives 50.
  EXPECT_EQ(clampScore(100.4), 100);
  EXPECT_EQ(clampScore(-3), 0);
  EXPECT_EQ(clampScore(49.5), 50);
  // plainNumber must drop trailing zeros and a bare decimal point from its fixed form, so 1.50
  // gives 1.5 and 2.0 gives 2.
  EXPECT_EQ(plainNumber(1.50, 2), "1.5");
  EXPECT_EQ(plainNumber(2.0, 2), "2");
}

TEST(BaseText, Utf16CountsSurrogatePairs) {
  const std::string text =
      "a\xF0\x9F\x98\x80"
      "b\xC3\xA9";  // a😀bé
  // Lengths are in UTF-16 code units: one each for a, b and é, and two for the emoji, so five in
  // all.
  EXPECT_EQ(utf16Length(text), 5u);
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Head(text, 1), "a");
  // A two-unit head would end between the emoji's two surrogates, so the whole emoji is left out;
  // three units take it in full.
  EXPECT_EQ(utf16Head(text, 2), "a") << "half an emoji is dropped";
  EXPECT_EQ(utf16Head(text, 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16Head(text, 99), text);
  EXPECT_EQ(utf16Tail(text, 2), "b\xC3\xA9");
  // Likewise a three-unit tail would begin mid-emoji, so it shrinks to b and é.
  EXPECT_EQ(utf16Tail(text, 3), "b\xC3\xA9") << "half an emoji is dropped";
  EXPECT_EQ(utf16Tail(text, 4),
            "\xF0\x9F\x98\x80"
            "b\xC3\xA9");
  EXPECT_EQ(utf16Tail(text, 0), "");
}

TEST(BaseText, InvalidUtf8CountsAsReplacement) {
  const std::string broken = "ok\xFF\xC3";
  // Each invalid sequence, the stray 0xFF and the lead byte cut off at the end, becomes the three
  // bytes of one replacement character.
  EXPECT_EQ(sanitizeUtf8(broken), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  // Each replacement counts as one unit, so two letters plus two replacements give 4, and the head
  // is cut from the sanitized text.
  EXPECT_EQ(utf16Length(broken), 4u);
  EXPECT_EQ(utf16Head(broken, 3), "ok\xEF\xBF\xBD");
}

TEST(BaseText, SplittingAndCase) {
  // An empty field between adjacent separators is kept, not merged away.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // A CRLF pair counts as one break, so no stray CR is left on the first line.
  EXPECT_EQ(splitLines("one\r\ntwo\nthree"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(trim("  x \t\n"), "x");
  // JavaScript's white space, Unicode included; other bytes stay.
  EXPECT_EQ(trim("\u00a0\u3000x y\u2028\ufeff"), "x y");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");
  // Only the end is trimmed: the leading space of the first line and the inner newline stay, while
  // the trailing no-break space and newline go.
  EXPECT_EQ(trimEnd(" M a.txt\n?? b\u00a0\n"), " M a.txt\n?? b");
  EXPECT_EQ(toLower("HeLLo"), "hello");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // Inserted text is not scanned again, so each of the three a's becomes bb once, giving six b's.
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
}

// printable must remove C0 controls other than tab and newline, as well as DEL and C1 controls,
// and keep ordinary non-ASCII such as a no-break space. A line that starts with a marker token,
// after optional blanks, gets a "> " prefix so the output cannot pass for a marker line.
TEST(BaseText, PrintableDropsControlsAndGuardsMarkerLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain\ttext\nnext", "plain\ttext\nnext"},
      {"title\x1b]0;owned\x07 done", "title]0;owned done"},  // OSC sequence loses ESC and BEL
      {"red \x1b[31mtext\r\x7f", "red [31mtext"},            // CSI, CR, DEL
      {"c1 \xc2\x9b"
       "31m and \xc2\xa0nbsp",
       "c1 31m and \xc2\xa0nbsp"},  // C1 CSI dropped, U+00A0 kept
      {"done\n__VANTLE_PAUSED__:{}", "done\n> __VANTLE_PAUSED__:{}"},
      {"  \t__VANTLE_WAITING_CAPACITY__:{}", ">   \t__VANTLE_WAITING_CAPACITY__:{}"},
      {"x\r__VANTLE_PAUSED__:{}", "x__VANTLE_PAUSED__:{}"},  // not at a line start once CR is gone
      {"a __VANTLE_PAUSED__: mid-line", "a __VANTLE_PAUSED__: mid-line"},
      {"", ""},
      {"\n", "\n"},
  };
  // The input is streamed into the message to name the failing row.
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(BaseText, ShellQuoteKeepsEveryFolderOneInertWord) {
  EXPECT_EQ(shellQuote("/home/u/My Project"), "\"/home/u/My Project\"");
  EXPECT_EQ(shellQuote("/tmp/p-$(touch X)"), "'/tmp/p-$(touch X)'");
  EXPECT_EQ(shellQuote("/tmp/it's `x`"), "'/tmp/it'\\''s `x`'");
  EXPECT_EQ(shellQuote("/tmp/a\"b\\c!"), "'/tmp/a\"b\\c!'");
}

}  // namespace
}  // namespace vantle::text
