// Stop signals where the system has none to watch: nothing is watched.

#include "stopsignals.h"

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}

StopSignals::~StopSignals() = default;

void StopSignals::readPending() {}
