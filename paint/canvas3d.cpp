// The 3D canvas: a world of meshes and point clouds seen through a camera, turned into one
// `MeshGroup` of face, edge, disc and ribbon draws for the mesh pass. Nothing of the world
// goes into the vector scene.
//
// Until the projection and the mesh draws are built here, a 3D canvas shows its problem
// lines and running line only, and attaches no control.

#include "paint/painter.h"

namespace glimmer::paint {

void Painter::canvas3d(const window::WinScene::Canvas3D& c, const Rect& r) {
    problems(c.problems, r);
    if (c.running)
        running_line(r);
}

} // namespace glimmer::paint
