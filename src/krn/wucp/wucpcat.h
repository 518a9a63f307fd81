// Built-in code page catalogue.
#pragma once

#include <cstddef>

struct WucpCatalogueRow {
  char id[5];
  char vendor[4];
  char attr7[3];  // character class attribute (positions 7-8)
  char attr9[3];  // width attribute (positions 9-10)
  int nls_kind;
  int minor;
  char source;      // '1' no built-in segment, '2' built in
  char flag;        // 'X' or blank
  char segment[5];  // code page whose built-in segment defines this one, or empty
  const char* description;
};

const WucpCatalogueRow* wucp_catalogue(size_t* count);
