// The verdaquin executable: the long-running proxy host and the command-line tools around it.

#include <CLI/CLI.hpp>
#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Verdaquin: routes AI clients' HTTPS traffic through a local intercepting proxy"};
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return e.get_exit_code() == 0 ? 0 : (code == 0 ? 0 : 2);
    }
    std::cout << app.help();
    return 0;
}
