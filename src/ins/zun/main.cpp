// Program entry of the archive tool.
#include <cstdio>

int main(int argc, char** argv)
{
  (void)argv;
  if (argc < 2)
    std::puts("QOVZUN");
  return 0;
}
