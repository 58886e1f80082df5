#include "monitor/hw_monitor.h"
