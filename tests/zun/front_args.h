// A mutable argument vector for parser tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace front {

class Argv {
 public:
  Argv(std::initializer_list<std::string> words) {
    m_storage.emplace_back("qovzun");
    for (const std::string& word : words) m_storage.push_back(word);
    for (std::string& word : m_storage) m_pointers.push_back(word.data());
    m_pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(m_storage.size()); }
  char** argv() { return m_pointers.data(); }
  // The word as it now stands in the vector (up to its first NUL).
  std::string Word(int index) const { return std::string(m_pointers[static_cast<size_t>(index)]); }

 private:
  std::vector<std::string> m_storage;
  std::vector<char*> m_pointers;
};

}  // namespace front
