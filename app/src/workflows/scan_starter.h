#pragma once

#include "models/project.h"

class AppLocalizations;

// Starts the scan of an open project through the pipeline that fits its source, without waiting.
void startProjectScan(const Project& project, const AppLocalizations& messages);
// Whether this build can scan the project's source from the empty-project view.
bool scanAvailable(const Project& project);

// The live decrypt of a mounted drive or disk image again, for the empty-project view.
bool liveDecryptAvailable();
void startLiveDecrypt(const Project& project);

// Asks the core to cancel the project's running scan or result work; nobody waits, failures are ignored.
void startNativeCancelScan(const QString& projectId);
