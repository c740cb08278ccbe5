// A fresh filter graph of Wine's manager with its control interfaces, for the layer's filters in a
// graph. At the end every object of the layer must be gone with the graph.
#pragma once

#include <gtest/gtest.h>

#include "test_filters.h"

namespace kbtest {

class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.Result()));
    objectsBefore_ = CBaseObject::ObjectsActive();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph_)));
    ASSERT_EQ(S_OK, graph_.As(&control_));
    ASSERT_EQ(S_OK, graph_->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events_.GetAddressOf())));
  }

  void TearDown() override {
    if (control_) {
      control_->Stop();
    }
    RemoveFilters();
    events_.Reset();
    control_.Reset();
    graph_.Reset();
    ReleaseFilters();
    EXPECT_EQ(objectsBefore_, CBaseObject::ObjectsActive());
  }

  // The test's own filters: taken out of the stopped graph, then let go once the graph is gone.
  virtual void RemoveFilters() {}
  virtual void ReleaseFilters() {}

  ComScope com_;
  LONG objectsBefore_ = 0;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IMediaControl> control_;
  ComPtr<IMediaEvent> events_;
};

}  // namespace kbtest
