// The shared command-line toolkit (toolkit/) as this folder's commands use it: its exit codes,
// failures, terminal lines, signals and sensor options under their plain names.
#pragma once

#include "toolkit/errors.h"
#include "toolkit/signals.h"
#include "toolkit/source_options.h"
#include "toolkit/terminal.h"

namespace gyrovane::cli {

using toolkit::CommandError;
using toolkit::kExitFailed;
using toolkit::kExitInterrupted;
using toolkit::kExitOk;
using toolkit::kExitSensorLost;
using toolkit::kExitStreamErrors;
using toolkit::kExitUsage;

using toolkit::ClearStatus;
using toolkit::PrintLine;
using toolkit::SetVerbosity;
using toolkit::ShowStatus;
using toolkit::StderrIsTerminal;
using toolkit::StdoutIsFollowed;
using toolkit::StdoutIsTerminal;
using toolkit::Verbosity;

using toolkit::InstallInterruptHandler;
using toolkit::Interrupted;
using toolkit::InterruptedBy;

using toolkit::DaemonMayServe;
using toolkit::ExitCodeOf;
using toolkit::ListRealSensors;
using toolkit::NoSensorFound;
using toolkit::OpenSource;
using toolkit::SettingsOptions;
using toolkit::SourceOptions;
using toolkit::SpecOf;
using toolkit::ThrowAsCommandError;
using toolkit::ThrowHeldByDaemon;

}  // namespace gyrovane::cli
