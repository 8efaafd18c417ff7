/*
 * Constructs the service client; a parent, when given, deletes it.
 */
#include "ZNBService.h"

ZNBService::ZNBService(QObject* parent) : QObject(parent) {}
