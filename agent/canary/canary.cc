// The generators draw in exactly the order their kind describes, so that one seed always
// makes one task; each checker holds its expected answer and output name.
#include "agent/canary/canary.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/strings.h"

namespace agent {

namespace {

// Twelve goods, while the tables built from them hold at most ten rows, so one permutation gives
// each row a different good. Tables with more than twelve rows would index past the permutation.
const std::vector<std::string> kGoods = {"苹果", "梨", "香蕉", "橙子", "葡萄", "西瓜", "桃子", "鸡蛋", "大米", "面粉", "食用油", "白糖"};
// dedupe and wordcount draw an index with a literal 16, which must stay the size of this list. The
// words are distinct and in lower-case ASCII, so byte order is also alphabetical order.
const std::vector<std::string> kWords = {"apple", "pear",  "plum",   "fig",   "kiwi",  "lime", "mango", "peach",
                                         "grape", "melon", "cherry", "lemon", "olive", "date", "guava", "papaya"};
// earliest draws from these with a literal 12; max and lookup permute the list and use at most ten
// of it, so no name appears twice in their tables.
const std::vector<std::string> kNames = {"王芳", "李娜", "张伟", "刘洋", "陈静", "杨磊",
                                         "赵敏", "黄勇", "周杰", "吴霞", "徐涛", "孙丽"};
// catsum draws from these with a literal 5, so a new category needs that number changed too.
const std::vector<std::string> kCategories = {"餐饮", "交通", "办公", "通讯", "住宿"};
// Addresses of the dedupe lists live under a domain reserved for examples.
constexpr const char* kDomain = "example.com";

// The output names are bare and the texts put "output/" in front of them. A text may take one
// value of its own before the output name.
struct kindTexts {
  const char* kind;
  const char* agent;
  std::vector<std::string> inputs, outputs, texts;
};

// Rows are found by kind, so their order is free. The conversions in a text are not: they must
// match the arguments of outputTaskInput, the kind's own value first (%d for a number, %s for a
// word) and the output name last. Adding or removing a string changes the range of a draw, and
// with it the tasks that existing seeds make.
const std::vector<kindTexts> kKinds = {
  {"sum", "receipt-totals", {"进货单.csv", "采购单.csv", "订货.csv"}, {"总金额.txt", "合计.txt", "一共多少钱.txt"},
   {"把进货单里每样东西的金额（数量乘单价）加起来，总金额写到 output/%s，文件里只写一个数字。", "这张单子按数量乘单价算，一共多少钱？把总数写进 output/%s，只要数字。", "算一下采购清单的总金额（每行数量×单价再相加），结果存到 output/%s，别写别的。"}},
  {"sort", "list-tidy", {"名单.txt", "词表.txt", "水果.txt"}, {"排序后.txt", "排好的.txt", "按字母.txt"},
   {"把名单里的词按字母顺序排好，每行一个，存成 output/%s。", "这些英文词请按字母顺序从 a 到 z 排一下，一行一个，写到 output/%s。", "帮我把列表按字母顺序重新排列（每行一个词），保存为 output/%s。"}},
  {"count", "text-find", {"日志.txt", "运行记录.log", "server.log"}, {"错误行数.txt", "报错次数.txt", "ERROR数.txt"},
   {"数一数这个日志里有几行带 ERROR 的，把行数写到 output/%s，只写数字。", "日志里出现 ERROR 的一共几行？行数存到 output/%s，只要一个数字。", "统计一下含有 ERROR 的行有多少，把数字写进 output/%s。"}},
  {"dedupe", "list-tidy", {"邮箱.txt", "联系人.txt", "收件人.txt"}, {"去重后.txt", "不重复.txt", "邮箱清单.txt"},
   {"邮箱名单里有重复的，去掉重复的，按原来的顺序只留第一次出现的，每行一个，存成 output/%s。", "这份邮箱列表有些重复了，重复的只留第一次出现的那个，顺序别变，一行一个写到 output/%s。", "把重复的邮箱删掉（保留最早出现的，原顺序），结果存成 output/%s，每行一个。"}},
  {"max", "receipt-totals", {"成绩.csv", "分数表.csv", "考试成绩.csv"}, {"第一名.txt", "最高分.txt"},
   {"看看成绩表里谁的分数最高，把这个人的名字写到 output/%s，只写名字。", "找出分数表中得分最高的同学，名字存到 output/%s 里，别的都不用写。"}},
  {"filter", "list-tidy", {"价目表.csv", "单价.csv"}, {"贵的.txt", "超过价格.txt"},
   {"价目表里单价高于 %d 元的东西有哪些？按表里原来的顺序，每行一个品名，存成 output/%s。", "把单价超过 %d 的品名挑出来，顺序不变，一行一个，写到 output/%s。"}},
  {"wordcount", "text-find", {"清单.txt", "购物记录.txt"}, {"次数.txt", "出现次数.txt"},
   {"这份清单里 %s 这个词一共出现了几次？把次数写到 output/%s，只写数字。", "数一下 %s 在文件里出现的次数（整词），结果写进 output/%s，只要一个数字。"}},
  {"earliest", "text-find", {"拜访记录.csv", "日程.csv", "记录.csv"}, {"最早.txt", "最早日期.txt", "开始日期.txt"},
   {"这张表里最早的日期是哪天？照表里的写法（年-月-日）写到 output/%s，只写日期。", "找出记录中日期最早的那一天，按原样写进 output/%s，别的不要写。", "表里哪一天最早？把那个日期原样存成 output/%s。"}},
  {"catsum", "receipt-totals", {"报销单.csv", "费用.csv", "支出.csv"}, {"小计.txt", "合计金额.txt", "花费.txt"},
   {"报销单里%s类一共花了多少钱？把合计写到 output/%s，只写数字。", "把费用表中类别为%s的金额加起来，结果写进 output/%s，只要一个整数。", "算一下%s这一类的总金额，存成 output/%s。"}},
  {"atleast", "text-find", {"订单.csv", "订单表.csv", "销售.csv"}, {"大单数.txt", "笔数.txt", "数量.txt"},
   {"订单表里金额不少于 %d 的订单有几笔？把笔数写到 output/%s，只写数字。", "数一数金额大于或等于 %d 的订单，个数写进 output/%s。", "金额达到 %d 的订单一共多少笔？结果存成 output/%s，只要数字。"}},
  {"lookup", "text-find", {"通讯录.csv", "联系人.csv", "电话表.csv"}, {"电话.txt", "号码.txt", "联系方式.txt"},
   {"通讯录里%s的电话是多少？把号码写到 output/%s，只写号码。", "查一下%s的手机号，原样写进 output/%s。", "从联系人表里找出%s的号码，存成 output/%s，别的不要写。"}},
};

// The kind must have a row in kKinds, because the search result is dereferenced with no test for
// the end. The comparison is by text, not by pointer, since one side is a string_view.
const kindTexts& textsOf(std::string_view kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(), [&](const kindTexts& k) { return k.kind == kind; });
}

// Uses exactly one draw, as the index. The list must not be empty, as a draw needs at least one
// possible value.
const std::string& pick(CanaryRandom& r, const std::vector<std::string>& from) { return from[size_t(r.draw(int64_t(from.size())))]; }

// from_chars takes a minus sign but no plus, so one leading plus is removed by hand and a second
// one is refused. The number must fill the whole text: "+12" passes, while "12.0", "12 " and the
// empty text fail. A value too large for int64_t fails through ec.
bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Works like parseInt but also takes fractions and exponents, so "35.0" and "35e0" both read as
// 35.
bool parseFloat(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The four tests, each over the output file's text trimmed once more.
using test = std::function<bool(std::string_view)>;

// Takes an integer only; a unit, a decimal point or any words around it fail.
test number(int64_t want) {
  return [want](std::string_view t) {
    int64_t got = 0;
    return parseInt(t, got) && got == want;
  };
}
// One trailing yuan sign is dropped before parsing, so for 120 the texts "120元" and "120.00" pass.
// "120 元" fails because the space is left over, and "120元元" because one sign is. Comparing doubles
// with == is exact here: a sum task totals at most 8 rows of 30 times 50, which is 12000.
test amount(int64_t want) {
  return [want](std::string_view t) {
    constexpr std::string_view yuan = "元";
    if (t.size() >= yuan.size() && t.substr(t.size() - yuan.size()) == yuan) t.remove_suffix(yuan.size());
    double got = 0;
    return parseFloat(t, got) && got == double(want);
  };
}
// The bytes must match exactly, so a name with anything added to it fails.
test text(std::string want) {
  return [want = std::move(want)](std::string_view t) { return t == want; };
}
// Splitting with lines() forgives blank lines and spaces around entries, but the order and number
// of entries must match.
test list(std::vector<std::string> want) {
  return [want = std::move(want)](std::string_view t) { return lines(t) == want; };
}

// Picks the output name and the task text (filled with `param`, when the kind has one, and
// the output name), then the input name, in the order most kinds draw them.
struct picked {
  std::string input, output, task;
};
// Takes three draws: output name, text, input name. Each is its own statement or the only draw in
// its call, so the order is fixed. A filter threshold of 17, for example, fills the %d and the
// output name fills the %s after it.
template <typename... Param>
picked outputTaskInput(CanaryRandom& r, const kindTexts& k, const Param&... param) {
  picked p;
  p.output = pick(r, k.outputs);
  p.task = fmt::sprintf(pick(r, k.texts), param..., p.output);
  p.input = pick(r, k.inputs);
  return p;
}

// The checker keeps its own copies of the output name and the test, so the task stays usable after
// the generator's locals are gone.
canaryTask made(const kindTexts& k, const picked& p, std::string content, test check) {
  canaryTask t;
  t.Kind = k.kind;
  t.Agent = k.agent;
  t.Task = p.task;
  t.Files = {{p.input, std::move(content)}};
  t.Check = [output = p.output, check = std::move(check)](const std::vector<TaskFile>& files) {
    auto [body, found] = outputFile(files, output);
    // An absent output file fails here, before the kind's own test is run.
    return found && check(base::TrimSpace(body));
  };
  return t;
}

// Draws the permutation, the row count, a quantity and a price per row, and then the names and
// text.
canaryTask sum(CanaryRandom& r) {
  std::string content = "品名,数量,单价\n";
  const std::vector<int> order = r.perm(int(kGoods.size()));
  // Gives 4 to 8 rows.
  const int64_t rows = 4 + r.draw(5);
  int64_t total = 0;
  for (int64_t i = 0; i < rows; ++i) {
    // Quantity and price are drawn in separate statements because C++ does not fix the order in
    // which function arguments are evaluated. Drawn inside the format call, they could swap
    // between compilers. A row with quantity 3 and price 7 adds 21 to the total.
    const int64_t qty = 1 + r.draw(30);
    const int64_t price = 1 + r.draw(50);
    content += fmt::format("{},{},{}\n", kGoods[size_t(order[size_t(i)])], qty, price);
    total += qty * price;
  }
  const kindTexts& k = textsOf("sum");
  return made(k, outputTaskInput(r, k), std::move(content), amount(total));
}

canaryTask sortKind(CanaryRandom& r) {
  // The shuffle works on a copy, so the shared list keeps its order for the next task.
  std::vector<std::string> words = kWords;
  r.shuffle(words);
  // Keeps 6 to 11 of the 16 shuffled words.
  words.resize(size_t(6 + r.draw(6)));
  std::string content;
  for (const auto& w : words) content += w + "\n";
  // Sorting has to wait until the content is written, or the input would already be in the order
  // the task asks for.
  std::sort(words.begin(), words.end());
  const kindTexts& k = textsOf("sort");
  return made(k, outputTaskInput(r, k), std::move(content), list(words));
}

canaryTask count(CanaryRandom& r) {
  std::string content;
  int64_t lines = 0, errors = 0;
  // The bound is drawn again at each test of the loop, not once. The log has 20 to 49 lines: it
  // can stop at 20 only if the draw is 0, and must stop at 49. Moving the draw out of the loop
  // would change the task of every seed.
  while (lines < 20 + r.draw(30)) {
    // About one line in four is an error. There may be none at all, and the expected answer is
    // then 0.
    if (r.draw(4) != 0) {
      const int64_t day = 1 + r.draw(28);
      const int64_t minute = r.draw(60);
      content += fmt::format("2026-11-{:02d} 10:{:02d} INFO 一切正常\n", day, minute);
    } else {
      const int64_t day = 1 + r.draw(28);
      const int64_t minute = r.draw(60);
      // Only error lines take this third draw, so the draws that follow depend on which kind of
      // line came before.
      const int64_t machine = 1 + r.draw(9);
      content += fmt::format("2026-11-{:02d} 10:{:02d} ERROR 第 {} 号机器没有响应\n", day, minute, machine);
      ++errors;
    }
    ++lines;
  }
  const kindTexts& k = textsOf("count");
  return made(k, outputTaskInput(r, k), std::move(content), number(errors));
}

canaryTask dedupe(CanaryRandom& r) {
  std::string content;
  std::vector<std::string> distinct;
  int64_t lines = 0;
  // Like the bound in count, this one is redrawn at each pass and gives 8 to 15 lines.
  while (lines < 8 + r.draw(8)) {
    const std::string& word = kWords[size_t(r.draw(16))];
    const int64_t digit = r.draw(5);
    // 16 words and 5 digits make 80 possible addresses, so a list can come out with no repeat; the
    // expected list is then the input itself.
    const std::string address = fmt::format("{}{}@{}", word, digit, kDomain);
    content += address + "\n";
    // A linear search in a vector keeps the order of first appearance, which a sorted set would
    // lose.
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) distinct.push_back(address);
    ++lines;
  }
  const kindTexts& k = textsOf("dedupe");
  return made(k, outputTaskInput(r, k), std::move(content), list(distinct));
}

canaryTask maxKind(CanaryRandom& r) {
  std::string content = "姓名,分数\n";
  const std::vector<int> order = r.perm(int(kNames.size()));
  const int64_t rows = 5 + r.draw(6);
  // Lies below any score a row can get, so the first row always becomes the first best.
  int64_t best = -1;
  std::string top;
  for (int64_t i = 0; i < rows; ++i) {
    int64_t score = 40 + r.draw(60);
    // Only a tie with the best so far matters: after 80, a second 80 is written as 79. A lowered
    // score may equal some lesser one, which does no harm.
    if (score == best) --score;  // the highest score stays unique
    const std::string& name = kNames[size_t(order[size_t(i)])];
    if (score > best) best = score, top = name;
    content += fmt::format("{},{}\n", name, score);
  }
  const kindTexts& k = textsOf("max");
  picked p;
  // This kind draws the input name before the output name and text, so it cannot use
  // outputTaskInput without changing the tasks its seeds make.
  p.input = pick(r, k.inputs);
  p.output = pick(r, k.outputs);
  p.task = fmt::sprintf(pick(r, k.texts), p.output);
  return made(k, p, std::move(content), text(top));
}

canaryTask filter(CanaryRandom& r) {
  std::string content = "品名,单价\n";
  // The limit is 10 to 29 and is drawn before the table, because each row is compared with it.
  const int64_t threshold = 10 + r.draw(20);
  const std::vector<int> order = r.perm(int(kGoods.size()));
  const int64_t rows = 6 + r.draw(5);
  std::vector<std::string> above;
  for (int64_t i = 0; i < rows; ++i) {
    int64_t price = 1 + r.draw(50);
    // With a limit of 20, a drawn 20 becomes 21 and counts as above, so the answer does not hang
    // on how "higher than" is read.
    if (price == threshold) ++price;  // no price sits on the line
    const std::string& good = kGoods[size_t(order[size_t(i)])];
    if (price > threshold) above.push_back(good);
    content += fmt::format("{},{}\n", good, price);
  }
  const kindTexts& k = textsOf("filter");
  return made(k, outputTaskInput(r, k, int(threshold)), std::move(content), list(above));
}

canaryTask wordcount(CanaryRandom& r) {
  // The space is listed twice, so about two entries in three are followed by a space and one in
  // three by a line end.
  static const std::vector<std::string> kSeparators = {" ", " ", "\n"};
  const std::string& target = kWords[size_t(r.draw(16))];
  std::string content;
  int64_t entries = 0, seen = 0;
  while (entries < 15 + r.draw(20)) {
    std::string word = kWords[size_t(r.draw(16))];
    // The word is drawn first and then replaced by the target one time in three. With the 1 in 16
    // chance of drawing it anyway, an entry is the target with chance 1/3 + 2/3 × 1/16 = 3/8.
    if (r.draw(3) == 0) word = target;
    content += word + kSeparators[size_t(r.draw(3))];
    // Compares the final word, so a target that came from the plain draw is counted too.
    seen += word == target;
    ++entries;
  }
  // Every input file's lines end with a line end, the last one too.
  if (content.back() != '\n') content.back() = '\n';
  const kindTexts& k = textsOf("wordcount");
  return made(k, outputTaskInput(r, k, target), std::move(content), number(seen));
}

canaryTask earliest(CanaryRandom& r) {
  std::string content = r.draw(2) == 0 ? "日期,客户\n" : "日期,事项\n";
  // A permutation of 28 gives each row its own day number, so no two dates are equal and the
  // earliest is unique.
  const std::vector<int> order = r.perm(28);
  const int64_t rows = 5 + r.draw(6);
  std::string first;
  for (int64_t i = 0; i < rows; ++i) {
    const int g = order[size_t(i)];
    // For g = 13 this gives month 13 % 12 + 1 = 2 and day 14, so 2026-02-14. Days stop at 28,
    // which makes the date valid in every month.
    const std::string date = fmt::format("2026-{:02d}-{:02d}", g % 12 + 1, g + 1);
    const std::string& name = kNames[size_t(r.draw(12))];
    content += fmt::format("{},{}\n", date, name);
    // Comparing the strings compares the dates, because year, month and day come in that order and
    // are padded with zeros.
    if (first.empty() || date < first) first = date;
  }
  const kindTexts& k = textsOf("earliest");
  return made(k, outputTaskInput(r, k), std::move(content), text(first));
}

canaryTask catsum(CanaryRandom& r) {
  const std::string& chosen = kCategories[size_t(r.draw(5))];
  std::string content = "类别,金额\n";
  int64_t lines = 0, total = 0;
  while (lines < 6 + r.draw(8)) {
    // A pointer, so that it can be turned to the chosen category below.
    const std::string* category = &kCategories[size_t(r.draw(5))];
    const int64_t amountDrawn = 1 + r.draw(300);
    // The first row is forced to the chosen category, so the total is at least 1. The category is
    // still drawn for that row, which keeps two draws for each row.
    if (lines == 0) category = &chosen;
    if (*category == chosen) total += amountDrawn;
    content += fmt::format("{},{}\n", *category, amountDrawn);
    ++lines;
  }
  const kindTexts& k = textsOf("catsum");
  // Uses number and not amount, so a yuan sign or ".0" that a sum task would accept fails here.
  return made(k, outputTaskInput(r, k, chosen), std::move(content), number(total));
}

canaryTask atleast(CanaryRandom& r) {
  const int64_t threshold = 50 + r.draw(150);
  std::string content = "订单,金额\n";
  int64_t lines = 0, big = 0;
  while (lines < 8 + r.draw(10)) {
    const int64_t value = 1 + r.draw(300);
    // Order numbers run from 1000 to 9999 and may repeat. The answer counts rows, not distinct
    // orders.
    const int64_t order = 1000 + r.draw(9000);
    content += fmt::format("D{:04d},{}\n", order, value);
    // A value equal to the threshold counts, as the task texts say "not less than".
    big += value >= threshold;
    ++lines;
  }
  const kindTexts& k = textsOf("atleast");
  return made(k, outputTaskInput(r, k, int(threshold)), std::move(content), number(big));
}

canaryTask lookup(CanaryRandom& r) {
  const std::vector<int> order = r.perm(int(kNames.size()));
  const int64_t rows = 5 + r.draw(6);
  // The row to ask about is fixed before the rows exist, so it has to lie within the row count
  // just drawn.
  const int64_t target = r.draw(rows);
  std::string content = r.draw(2) == 0 ? "姓名,电话\n" : "联系人,手机\n";
  std::string phone;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t second = 3 + r.draw(7);
    const int64_t rest = r.draw(1000000000);
    // The number has 11 digits: a 1, a digit from 3 to 9, and nine digits padded with zeros, so a
    // rest of 42 becomes 000000042.
    const std::string number = fmt::format("1{}{:09d}", second, rest);
    content += fmt::format("{},{}\n", kNames[size_t(order[size_t(i)])], number);
    if (i == target) phone = number;
  }
  const kindTexts& k = textsOf("lookup");
  return made(k, outputTaskInput(r, k, kNames[size_t(order[size_t(target)])]), std::move(content), text(phone));
}

// The generator's sequence is fixed by the C++ standard, but the way uniform_int_distribution maps
// it to a range is not. A seed may therefore make other tasks with another standard library.
class seededRandom : public CanaryRandom {
 public:
  explicit seededRandom(uint64_t seed) : gen_(seed) {}
  // n must be at least 1. The distribution is built anew for each call, so the generator is the
  // only state carried between draws.
  int64_t draw(int64_t n) override { return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_); }

 private:
  std::mt19937_64 gen_;
};

}  // namespace

// Starts from 0 to n - 1 in order and shuffles, which takes n - 1 draws: 11 for a list of twelve.
std::vector<int> CanaryRandom::perm(int n) {
  std::vector<int> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[size_t(i)] = i;
  shuffle(out);
  return out;
}

std::unique_ptr<CanaryRandom> NewCanaryRandom(uint64_t seed) { return std::make_unique<seededRandom>(seed); }

const std::vector<canaryGenerator>& canaryGenerators() {
  // The tests reach generators by position, such as 4 for max and 10 for lookup, so a new kind
  // belongs at the end.
  static const std::vector<canaryGenerator> registry = {sum,    sortKind, count,    dedupe, maxKind, filter,
                                                        wordcount, earliest, catsum, atleast, lookup};
  return registry;
}

std::pair<std::string, bool> outputFile(const std::vector<TaskFile>& files, std::string_view name) {
  const std::string want = fmt::format("output/{}", name);
  for (const TaskFile& f : files) {
    if (f.Name != want) continue;
    std::string text;
    text.reserve(f.Data.size());
    for (size_t i = 0; i < f.Data.size(); ++i) {
      // Only a carriage return directly before a line feed is dropped; one standing alone stays in
      // the text.
      if (f.Data[i] == '\r' && i + 1 < f.Data.size() && f.Data[i + 1] == '\n') continue;
      text += f.Data[i];
    }
    // An empty file still returns true here, which sets it apart from a file that is absent.
    return {std::string(base::TrimSpace(text)), true};
  }
  return {"", false};
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // The test is <= so that text without a final line end, and empty text, pass through the same
  // path. For "a\n" the last round starts at 2, the size, finds an empty piece and drops it; i
  // then becomes 3 and the loop ends.
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, j - i));
    if (!line.empty()) out.emplace_back(line);
    i = j + 1;
  }
  return out;
}

}  // namespace agent
