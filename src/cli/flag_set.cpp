/*
 * Turns the front of an argument list into typed option values and builds the listing of those
 * options. The Add methods must run first, since parsing looks each name up in flags_ and rejects
 * unknown ones. Parse calls ParseOne until something stops it; ParseOne splits off name and value
 * and hands them to Assign, which converts and stores them. The first failure ends the run, its
 * text passed back through the shared diagnostic string.
 */
#include "cli/flag_set.h"

#include <string_view>

#include "cli/option_value.h"
#include "base/quote.h"

namespace qarc {

void FlagSet::AddText(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kText;
  flag.usage = std::move(usage);
}

void FlagSet::AddWholeNumber(const std::string& name, int64_t defaultValue, std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kWholeNumber;
  flag.usage = std::move(usage);
  // number starts at the default, so WholeNumber() answers with it when the option is absent,
  // while given stays false.
  flag.defaultNumber = flag.number = defaultValue;
}

void FlagSet::AddSwitch(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kSwitch;
  flag.usage = std::move(usage);
}

void FlagSet::AddTextList(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.kind = Kind::kTextList;
  flag.usage = std::move(usage);
}

// Only positional_ is cleared here. Options read before a failure keep their values, while the
// positional list stays empty on a failure or a help request.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  positional_.clear();
  auto it = args.begin();
  ParseResult result;
  for (;;) {
    Step step = ParseOne(it, args.end(), result.diagnostic);
    if (step == Step::kOption) continue;
    if (step == Step::kHelp) result.outcome = Outcome::kHelpRequested;
    if (step == Step::kFailed) result.outcome = Outcome::kFailed;
    break;
  }
  if (result.outcome == Outcome::kParsed) positional_.assign(it, args.end());
  return result;
}

// Reads one option at `it`, advancing past it (and past its value when that is the next argument).
FlagSet::Step FlagSet::ParseOne(std::vector<std::string>::const_iterator& it,
                                std::vector<std::string>::const_iterator end, std::string& diagnostic) {
  if (it == end) return Step::kStop;
  const std::string& arg = *it;
  if (arg.size() < 2 || arg[0] != '-') return Step::kStop;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is dropped
      ++it;
      return Step::kStop;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // "---x" and "-=x" fail here. Ruling out a leading "=" leaves at least one name character, so
  // the search below can start at index 1.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    diagnostic = "bad flag syntax: " + arg;
    return Step::kFailed;
  }
  ++it;
  bool hasValue = false;
  std::string value;
  // The first "=" splits, so "-o=a=b" gives name "o" and value "a=b"; "-o=" counts as an empty
  // value, not a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    hasValue = true;
    name = name.substr(0, eq);
  }
  const std::string key(name);
  auto found = flags_.find(key);
  // Help is considered only after the lookup fails, so a set that defines its own "h" or "help"
  // gets an ordinary option.
  if (found == flags_.end()) {
    if (key == "help" || key == "h") return Step::kHelp;
    diagnostic = "flag provided but not defined: -" + key;
    return Step::kFailed;
  }
  Flag& flag = found->second;
  // With no argument left, hasValue stays false and Assign reports the missing value.
  if (flag.kind != Kind::kSwitch && !hasValue && it != end) {  // the value is the next argument
    value = *it++;
    hasValue = true;
  }
  return Assign(flag, key, hasValue, value, diagnostic);
}

FlagSet::Step FlagSet::Assign(Flag& flag, const std::string& key, bool hasValue, const std::string& value,
                              std::string& diagnostic) {
  switch (flag.kind) {
    case Kind::kSwitch: {
      Result<bool> on = hasValue ? ParseSwitch(value) : Result<bool>(true);
      if (!on) {
        diagnostic = "invalid boolean value " + QuoteText(value) + " for -" + key + ": " + on.error().message();
        return Step::kFailed;
      }
      // given records that the switch appeared, so "-v=false" leaves on false but given true.
      flag.on = *on;
      flag.given = true;
      return Step::kOption;
    }
    case Kind::kText:
    case Kind::kWholeNumber:
    case Kind::kTextList:
      break;
  }
  if (!hasValue) {
    diagnostic = "flag needs an argument: -" + key;
    return Step::kFailed;
  }
  if (flag.kind == Kind::kText) {
    flag.text = value;
    flag.given = true;
    return Step::kOption;
  }
  if (flag.kind == Kind::kTextList) {
    flag.list.push_back(value);
    flag.given = true;
    return Step::kOption;
  }
  Result<int64_t> number = ParseWholeNumber(value);
  if (!number) {
    diagnostic = "invalid value " + QuoteText(value) + " for flag -" + key + ": " + number.error().message();
    return Step::kFailed;
  }
  flag.number = *number;
  flag.given = true;
  return Step::kOption;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.kind == Kind::kText) entry += " string";
    if (flag.kind == Kind::kWholeNumber) entry += " int";
    if (flag.kind == Kind::kTextList) entry += " value";
    // A short entry ("  -x") keeps its usage text on the same line; longer ones break the line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.usage;
    // Shows defaultNumber rather than number, so the listing is the same before and after parsing;
    // a default of 0 is left out.
    if (flag.kind == Kind::kWholeNumber && flag.defaultNumber != 0)
      entry += " (default " + std::to_string(flag.defaultNumber) + ")";
    out += entry + "\n";
  }
  return out;
}

}  // namespace qarc
