#pragma once
// The paint layer's fast paths, and what they did.
//
//   Switches   which fast paths painting may take: the painter's and the mesh pass's
//   Counters   what the mesh pass's caches and fast paths did, for those who watch them
//
// Every fast path draws the frame its plain path draws, to the bit, but one: a dense line's
// reduction keeps each pixel within 17 levels of the plain stroke (the stroke's anti-aliased
// edges move with the points dropped). The tests turn a path off to compare the two, and
// watch the counters to see it taken. The program leaves all on.

#include <cstdint>

namespace glimmer::paint {

struct Switches {
    // Painter: dense polylines are reduced to the points that decide their pixels and stroked
    // in pieces, and runs of equal point markers are stamped; off, everything is drawn one
    // path per primitive.
    bool dense_paths = true;
    // Painter, with `dense_paths`: the reducer draws the runs of a dense line between gaps
    // that overlap in one slice of a pixel column as one; off, every gap starts a subpath.
    bool join_gaps = true;
    // Mesh pass: a face or edge draw that reads the same arrays under the same parameters as
    // the draw before it takes that draw's placed and screened vertices; off, every draw runs
    // its vertex stage.
    bool reuse_vertices = true;
    // Mesh pass: a per-vertex draw whose colours were found free of not-a-number when they
    // were made places its vertices without reading their colours; off, every vertex's colour
    // is read as it is placed.
    bool skip_clean_colours = true;
    // Mesh pass: a per-vertex draw with one finite colour a vertex, in the draw that first
    // brings the colours, turns a vertex's colour into Oklab only when a primitive covering a
    // pixel needs it; off, the Oklab form of every colour is made whole and kept. One frame
    // of a dense mesh (a render, a scene whose colours change every frame) reads a few of its
    // colours, but a frame drawn again from the same colours (a zoom) reads most of them
    // again, at random, and is quicker from the array made whole once.
    bool colours_when_needed = true;
    // Mesh pass: a draw whose matrix leaves w at 1 (a plane, an orthographic view), from the
    // second frame of the same arrays on, passes over the runs of primitives that no pixel of
    // its area can show; off, every vertex is screened and every primitive binned.
    bool cull = true;
};

struct Counters {
    // Mesh uploads (a slot's arrays narrowed again).
    uint64_t uploads = 0;
    // Of the arrays those uploads brought, the ones another slot had narrowed already and
    // shared instead.
    uint64_t shared = 0;
    // Per-vertex draws that read their colours' Oklab array as the vertices' varyings,
    // without a copy per vertex (one colour for every vertex).
    uint64_t lab_shared = 0;
    // Face or edge draws that took the vertices of the draw before them (`reuse_vertices`).
    uint64_t vertices_reused = 0;
    // Per-vertex face or edge draws that placed their vertices without reading their colours
    // (`skip_clean_colours`).
    uint64_t colours_unread = 0;
    // Per-vertex face or edge draws that worked their colours out as primitives needed them,
    // holding no Oklab array (`colours_when_needed`).
    uint64_t colours_on_demand = 0;
    // Runs of primitives (mesh3d::RUN) that face or edge draws passed over, unscreened and
    // unbinned (`cull`).
    uint64_t runs_culled = 0;
};

} // namespace glimmer::paint
