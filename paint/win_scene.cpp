/*
 * Builds, compares and words the scenes the painter draws. The factories wrap their string in a
 * text line whose style tells refusals, failures and ordinary text apart, and drawing code later
 * asks that line for its visible form.
 */
#include "paint/win_scene.h"

namespace glimmer::paint {

WinScene::WinScene() = default;
WinScene::WinScene(Text t) : v(std::move(t)) {}
WinScene::WinScene(Canvas1D c) : v(std::move(c)) {}
WinScene::WinScene(Canvas2D c) : v(std::move(c)) {}
WinScene::WinScene(Canvas3D c) : v(std::move(c)) {}
WinScene::WinScene(Block b) : v(std::move(b)) {}
WinScene::WinScene(const WinScene&) = default;
WinScene::WinScene(WinScene&&) noexcept = default;
WinScene& WinScene::operator=(const WinScene&) = default;
WinScene& WinScene::operator=(WinScene&&) noexcept = default;
WinScene::~WinScene() = default;

// Recurses through a block's rows, since each cell is itself a scene.
bool operator==(const WinScene& a, const WinScene& b) { return a.v == b.v; }

WinScene WinScene::error(std::string text) {
    return WinScene{Text{std::move(text), TextStyle::Error, false, {}}};
}

WinScene WinScene::failure(std::string message) {
    return WinScene{Text{std::move(message), TextStyle::Failure, false, {}}};
}

std::string WinScene::Text::shown() const {
    // The stored text stays bare, so "no value" is drawn "× no value".
    if (style == TextStyle::Failure)
        return std::string(FAILURE_MARK) + text;
    return text;
}

WinScene WinScene::text(std::string text, bool running) {
    return WinScene{Text{std::move(text), TextStyle::Plain, running, {}}};
}

} // namespace glimmer::paint
