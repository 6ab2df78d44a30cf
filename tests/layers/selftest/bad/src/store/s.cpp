#include <vector>
#include <service/x.h>
// #include "service/x.h"
#include "platform/p.h"
  #  include "tracking/t.h"
#include "s.h"
#include "reports/sum.h"
