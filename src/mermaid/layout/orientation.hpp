#pragma once
// Whole-layout transforms that turn the engine's top-to-bottom picture into the four directions.

#include "mermaid/model/diagram.hpp"
#include "mermaid/output/layout.hpp"

namespace quarn::mermaid::layout {

// An LR chart whose nodes all sit in independent top-level subgraphs: the subgraphs are stacked one
// below the other and the picture is not transposed.
bool independent_clusters_stack_vertically(const model::Flowchart& chart);

output::DiagramLayout transpose(output::DiagramLayout layout);
output::DiagramLayout mirror_x(output::DiagramLayout layout);
output::DiagramLayout mirror_y(output::DiagramLayout layout);

}  // namespace quarn::mermaid::layout
