#pragma once
#include "cloud/Kibana.h"
