// wovo_check_documents SITE SHELL: run by every application build before the documents are
// embedded, so that the build fails with the line the app would otherwise print at startup.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/documents.h"

namespace {

bool read_file(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: wovo_check_documents SITE_CONFIG SHELL_CONFIG\n";
        return 2;
    }
    std::string site, shell;
    for (auto [path, text] : {std::pair{argv[1], &site}, std::pair{argv[2], &shell}}) {
        if (!read_file(path, *text)) {
            std::cerr << path << ": cannot be read\n";
            return 1;
        }
    }
    if (auto refusal = wovo::startup_refusal(site, shell)) {
        bool of_site = refusal->document == wovo::Refusal::Document::Site;
        std::cerr << (of_site ? argv[1] : argv[2]) << ": " << refusal->line << '\n';
        return 1;
    }
    return 0;
}
