#include "qos/qos_heap.h"
