// The verdaquin executable: `verdaquin run` is the long-running proxy host; the other commands
// are small tools around it.

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "extension/Commands.hpp"

int main(int argc, char** argv) {
    using namespace verdaquin;
    CLI::App app{"Verdaquin: a local HTTPS proxy that routes AI clients' requests through the routing proxy,\n"
                 "intercepting only the hosts its rules cover."};
    app.set_version_flag("--version", "verdaquin 0.1.0");
    app.require_subcommand(1);

    RunOptions run;
    auto* runCommand = app.add_subcommand("run", "Run the proxy until SIGINT or SIGTERM");
    addRunOptions(*runCommand, run);

    auto* endpointsCommand = app.add_subcommand("endpoints", "Print the built-in endpoints (NAME VALUE per line)");
    const auto runControlCommand = addControlCommands(app);
    const auto runAccountCommand = addAccountCommands(app);
    const auto runToolCommand = addToolCommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    if (*runCommand) return runProxy(run);
    if (*endpointsCommand) return printBuiltInEndpoints();
    if (auto code = runControlCommand()) return *code;
    if (auto code = runAccountCommand()) return *code;
    if (auto code = runToolCommand()) return *code;
    return 2;
}
