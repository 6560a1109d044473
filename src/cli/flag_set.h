// The option parser: a named set of long options (text, whole number or switch) read from the front of an
// argument list.
//
// Syntax: "-name" or "--name"; a value after "=" in the same argument or else the next argument, whatever it
// looks like (a switch takes only the "=" form). Parsing stops before the first argument that does not start
// with "-" or is a lone "-", or after "--" (which is dropped); the rest are positional arguments. A repeated
// option keeps its last value, except a text list, which keeps every value in order. "-h", "-help" (one or two
// dashes, with or without "=value") ask for the listing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qarc {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void AddText(const std::string& name, std::string usage);
  void AddWholeNumber(const std::string& name, int64_t defaultValue, std::string usage);
  void AddSwitch(const std::string& name, std::string usage);
  // A text option that may be given any number of times (listed as "-name value").
  void AddTextList(const std::string& name, std::string usage);

  enum class Outcome { kParsed, kHelpRequested, kFailed };
  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    std::string diagnostic;  // one line without its line break, set when kFailed
  };
  // Reads options from the front of `args` into this set and keeps the remainder as positional arguments.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and one entry per option in ascending order of name.
  std::string Usage() const;

  const std::string& Text(const std::string& name) const { return flags_.at(name).text; }
  int64_t WholeNumber(const std::string& name) const { return flags_.at(name).number; }
  bool Switch(const std::string& name) const { return flags_.at(name).on; }
  const std::vector<std::string>& TextList(const std::string& name) const { return flags_.at(name).list; }
  const std::vector<std::string>& Positional() const { return positional_; }
  // True when the command line gave the option (even an empty value).
  bool Given(const std::string& name) const { return flags_.at(name).given; }
  const std::string& Name() const { return name_; }
  // True when `name` is an option of this set.
  bool Defines(const std::string& name) const { return flags_.count(name) != 0; }

 private:
  enum class Kind { kText, kWholeNumber, kSwitch, kTextList };
  struct Flag {
    Kind kind = Kind::kText;
    std::string usage;
    int64_t defaultNumber = 0;
    std::string text;
    std::vector<std::string> list;
    int64_t number = 0;
    bool on = false;
    bool given = false;
  };
  enum class Step { kOption, kStop, kHelp, kFailed };

  Step ParseOne(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
                std::string& diagnostic);
  // Stores `value` (or turns a switch on when there is none) into `flag`, named `key` in diagnostics.
  static Step Assign(Flag& flag, const std::string& key, bool hasValue, const std::string& value,
                     std::string& diagnostic);

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing shows them
  std::vector<std::string> positional_;
};

}  // namespace qarc
