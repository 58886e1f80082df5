// The options velotune-cli shares with the windowed program (app/front_end.h), on its parser.
#pragma once

#include <CLI/CLI.hpp>

#include "app/front_end.h"

namespace cli {

using app::BackendOptions;
using app::ListBoards;
using app::ResolveBackend;
using app::ResolveTimeScale;
using app::UsageError;

// --hardware, --board, --settings, --time-scale and --list-boards.
void AddBackendOptions(CLI::App& app, BackendOptions& options);

}  // namespace cli
