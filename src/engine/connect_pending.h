// The mark a connect action holds from before it sets wantConnected until its connectNow returns.
#pragma once

#include "app/app.h"

namespace tolvo::engine {

class PendingConnect {
 public:
  explicit PendingConnect(app::App& a) : a_(a) { a_.connectsPending.fetch_add(1); }
  ~PendingConnect() { a_.connectsPending.fetch_sub(1); }
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;

 private:
  app::App& a_;
};

}  // namespace tolvo::engine
