/*
 * Tests the tokenizer's error texts, token spans, duplicate-member refusal, the single-value
 * validity check and the nesting limit. Most tables run each input through rejectDuplicateKeys or
 * checkValid and compare the resulting error text, where "" means success. The depth test also
 * runs decodeStrict, decodePlain and encode, so that every reader is held to the same limit.
 */
#include "base/json/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace zorv::json {
namespace {

struct TokenizerCase {
  std::string input;
  std::string want;  // "" for success
};

// Turns a Status into its error text, or into "" when it holds no error.
std::string errorOf(const Status& st) { return st ? "" : st.error().text(); }

TEST(JsonTokenizer, SyntaxErrorTexts) {
  // These inputs show the split between the two end-of-input errors. Input that ends between
  // tokens ("[1,", "{\"a\":") gives "EOF". Input that ends inside a string, number or literal
  // gives "unexpected EOF".
  const std::vector<TokenizerCase> cases = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"[1,", "EOF"},
      {"[1", "EOF"},
      {R"({"a")", "EOF"},
      {R"({"a":)", "EOF"},
      {R"("ab)", "unexpected EOF"},
      {R"("a\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1}", "invalid character '}' after array element"},
      {R"(["a" "b"])", "invalid character '\"' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected EOF"},
      {"[\x7f]", R"(invalid character '\x7f' looking for beginning of value)"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.input);
    // rejectDuplicateKeys returns tokenizer errors unchanged, so these texts come straight from
    // Tokenizer::err().
    EXPECT_EQ(errorOf(rejectDuplicateKeys(tok)), c.want) << "input: " << c.input;
  }
}

TEST(JsonTokenizer, TokensKeepOffsetsAndRawSpans) {
  // The escape in the key stays raw in the token span, and string spans keep their quotes.
  const std::string in = R"( {"k\n":[-1.5e3,true,null,"v"]} )";
  Tokenizer tok(in);
  std::vector<std::string> raws;
  Token t;
  while (tok.next(t)) raws.emplace_back(tok.raw(t));
  // The loop can only stop at a clean end of input here, never on a syntax error.
  EXPECT_TRUE(tok.atEnd());
  EXPECT_EQ(raws,
            (std::vector<std::string>{"{", R"("k\n")", "[", "-1.5e3", "true", "null", R"("v")", "]", "}"}));
}

TEST(JsonDuplicates, RefusedPerObjectAtAnyDepth) {
  std::string wide = "{";
  // Forty members is more than kLinearLimit, so "k3" is found through the hash set while "k40" is
  // new. The trailing comma is closed off by the member appended in each case.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::vector<TokenizerCase> cases = {
      {R"({"a":1,"a":2})", "duplicate JSON property"},
      {R"({"a":1,"\u0061":2})", "duplicate JSON property"},
      {R"({"a":1,"b":{"c":1},"a":2})", "duplicate JSON property"},
      {R"({"x":{"a":1,"b":{"c":[{"d":1,"d":2}]}}})", "duplicate JSON property"},
      {R"([[{"a":1,"a":1}]])", "duplicate JSON property"},
      {wide + R"("k3":0})", "duplicate JSON property"},
      {wide + R"("k40":0})", ""},
      {R"({"a":1,"A":2})", ""},
      {R"({"a":{"a":{"a":1}}})", ""},
      {R"([{"a":1},{"a":1}])", ""},
      {R"({"x":{"a":1},"y":{"a":1}})", ""},
      {R"({"x":[{"a":1}],"a":[{"a":1}]})", ""},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.input);
    EXPECT_EQ(errorOf(rejectDuplicateKeys(tok)), c.want) << "input: " << c.input;
    // Duplicates are valid syntax, so checkValid accepts every one of these inputs.
    EXPECT_EQ(errorOf(checkValid(c.input)), "") << "input: " << c.input;
  }
}

TEST(JsonDuplicates, ConsumesExactlyOneValue) {
  const std::string in = R"({"a":1} {"a":1,"a":1})";
  Tokenizer tok(in);
  ASSERT_TRUE(rejectDuplicateKeys(tok));
  // The first value "{\"a\":1}" is seven bytes long, and the second call resumes from there.
  EXPECT_EQ(tok.offset(), 7u);
  EXPECT_EQ(errorOf(rejectDuplicateKeys(tok)), "duplicate JSON property");
}

TEST(JsonValid, OneValueWithWhiteSpaceAround) {
  const std::vector<TokenizerCase> cases = {
      {" {} \n", ""},
      {"\"\xff\xfe\"", ""},
      {"1", ""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"\"a", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(checkValid(c.input)), c.want) << "input: " << c.input;
}

TEST(JsonDepth, EveryReaderRefusesMoreThanTenThousandLevels) {
  // One million '[' bytes, so the error comes at the 10001st one, long before the input ends.
  const std::string deep(1 << 20, '[');
  const std::string want = "invalid character '[' exceeded max nesting depth";
  RawJSON raw;
  EXPECT_EQ(errorOf(decodeStrict(deep, raw)), want);
  EXPECT_EQ(errorOf(decodePlain(deep, raw)), want);
  EXPECT_EQ(errorOf(checkValid(deep)), want);

  // Exactly kMaxDepth levels, the most that is accepted.
  const std::string limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(errorOf(decodeStrict(limit, raw)), "");
  EXPECT_EQ(raw.bytes(), limit);
  EXPECT_EQ(errorOf(decodePlain(limit, raw)), "");
  EXPECT_EQ(errorOf(checkValid(limit)), "");
  EXPECT_EQ(encode(raw), limit);

  // One level more than the limit.
  const std::string over = "[" + limit + "]";
  EXPECT_EQ(errorOf(checkValid(over)), want);
  // Objects count toward the same limit as arrays.
  const std::string objects = std::string(kMaxDepth, '[') + "{";
  EXPECT_EQ(errorOf(checkValid(objects)), "invalid character '{' exceeded max nesting depth");
}

}  // namespace
}  // namespace zorv::json
