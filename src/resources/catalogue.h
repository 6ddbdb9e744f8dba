#pragma once

#include <array>
#include <span>
#include <string_view>

namespace vorlik {

// The generic verbs every resource kind may support.
enum class Verb { List, Get, Create, Update, Delete };

// An extra verb of a resource kind.
struct Action {
  std::string_view name;
  std::string_view method;
  std::string_view path;  // suffix appended to the item path, beginning "/"
  bool takesFields;
  std::string_view description;
};

// One resource kind of the control plane, as the generic commands see it.
struct Resource {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view path;
  std::string_view listKey;
  std::span<const std::string_view> columns;
  std::string_view verbs;  // letters of verbLetters
  std::span<const Action> actions;
  std::string_view idLabel;  // empty means "ID"

  // True when the kind supports the generic verb `v`.
  bool has(Verb v) const;
  // True when `word` is the name or one of the aliases (case-sensitive).
  bool matches(std::string_view word) const;
  // The identifier placeholder for help and usage lines.
  std::string_view label() const { return idLabel.empty() ? "ID" : idLabel; }
};

// A generic verb, its letter in the catalogue and its word.
struct VerbLetter {
  Verb verb;
  char letter;
  std::string_view word;
};

// The five generic verbs in completion order.
extern const std::array<VerbLetter, 5> verbLetters;

// The 25 resource kinds, in catalogue order.
std::span<const Resource> catalogue();

// The first row that matches `word`, or nullptr.
const Resource* findResource(std::string_view word);

}  // namespace vorlik
