/*
 * Files each mesh draw by arity, keeping call order within a list.
 */
#include "paint/mesh_group.h"

#include "value/store.h"

namespace glimmer::mesh3d {

// Moving `bufs` hands over its shared pointers without touching their reference counts.
void MeshGroup::hold(MeshJob job, MeshBufs bufs, uint32_t arity) {
    (arity == 3 ? faces : edges).emplace_back(job, std::move(bufs));
}

} // namespace glimmer::mesh3d
