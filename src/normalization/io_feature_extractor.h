// Features of synchronization and data-flow events: the inode, block and I/O
// wait durations, byte counts and rates, feed frequency and device queue depth.
// Keeps no state.
#pragma once

#include "normalization/feature_extractor.h"

namespace velmor::normalization {

class IoFeatureExtractor : public IFeatureExtractor {
public:
    SemanticCategory category() const override { return SemanticCategory::DataFlow; }
    bool handles(SemanticCategory c) const override {
        return c == SemanticCategory::Synchronization || c == SemanticCategory::DataFlow;
    }
    FeatureMap extract(const UnifiedEvent& event) override;
};

}  // namespace velmor::normalization
