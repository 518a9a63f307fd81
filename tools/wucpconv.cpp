// wucpconv FROM TO < in > out: convert standard input from code page FROM
// to code page TO with a converter prepared like the archive tool's (control
// codes allowed on both sides, '#' for what TO cannot carry).
#include <cstdio>
#include <cstring>
#include <vector>

#include "wucp.h"

int main(int argc, char **argv)
{
    if (argc != 3 || std::strlen(argv[1]) != 4 || std::strlen(argv[2]) != 4) {
        std::fprintf(stderr, "usage: wucpconv FROM TO < in > out   (four-digit code pages, e.g. 4110 1100)\n");
        return 2;
    }
    std::vector<char> in;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.insert(in.end(), buf, buf + n);
    wucpi_startup();
    WucpConverter conv;
    int rc = wucpCInit(&conv, argv[1], argv[2]);
    if (!rc) {
        conv.ctrl_in = 1;
        conv.ctrl_out = 1;
        rc = wucpCPrepare(&conv, 1, 1);
    }
    if (rc) {
        std::fprintf(stderr, "wucpconv: cannot prepare %s -> %s (error %d)\n", argv[1], argv[2], rc);
        return 1;
    }
    std::vector<char> out(in.size() * 12 + 16);
    const char *ip = in.data();
    char *op = out.data();
    rc = wucpCConvert(&conv, &op, out.data() + out.size(), &ip, in.data() + in.size());
    std::fwrite(out.data(), 1, static_cast<size_t>(op - out.data()), stdout);
    if (rc) {
        std::fprintf(stderr, "wucpconv: conversion stopped at input byte %ld (error %d)\n",
                     static_cast<long>(ip - in.data()), rc);
        return 1;
    }
    return 0;
}
