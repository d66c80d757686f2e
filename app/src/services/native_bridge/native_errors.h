#pragma once
#include <QString>
#include <exception>

#include "core_bridge/core_exceptions.h"

// Recognising the core's cancellation and busy texts.
bool isScanCancelledError(const std::exception& error);
bool isScanCancelledError(const std::exception_ptr& error);
bool isScanCancelledError(const QString& errorText);
bool isOperationCancelledError(const std::exception& error);
bool isOperationCancelledError(const std::exception_ptr& error);
bool isOperationCancelledError(const QString& errorText);
bool isProjectBusyError(const std::exception& error);
bool isProjectBusyError(const std::exception_ptr& error);
bool isProjectBusyError(const QString& errorText);
bool isMediaAdmissionBusyError(const QString& text);
// A state error whose text is "scan cancelled" for every cancellation.
StateError nativeScanResultError(const QString& message);
