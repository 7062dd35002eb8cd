#pragma once

namespace norvane {

// Lets a type-ahead search apply only the answer of the request it began last. One per screen, never shared.
class LatestRequest {
  public:
    int begin() { return ++counter_; }
    bool isLatest(int token) const { return token == counter_; }
    int counter() const { return counter_; }

  private:
    int counter_ = 0;
};

}  // namespace norvane
