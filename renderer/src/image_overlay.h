// The image overlay: one image of the image manager shown alone over a black screen, asked for
// frame by frame (the splash screen's logo). The built-in step "RenderPassImageOverlay" draws it
// into "Output", so whatever reads that image afterwards (the upscaler, the present pass,
// screenshots) sees the overlay; frames without a request pass the step untouched. Main thread
// only.
#pragma once
#include "core/name.h"

namespace Lumbra::Renderer::ImageOverlay
{
// Creates the parameter buffer, registers the built-in step "RenderPassImageOverlay" and clears
// the request after each rendered frame. Needs the render system and the renderer managers;
// call before the configuration loads.
void init();
// Releases the pass objects and the buffer (deferred) and unregisters the step.
void shutdown();
bool is_initialized();

// Asks for the next rendered frame to show `image` (a texture of the image manager, by name)
// centred at its own pixel size, scaled down to fit an output smaller than the image, over
// opaque black, with `opacity` (clamped to 0..1) fading it from black. The last request before a
// frame wins; every rendered frame forgets it. An unknown name draws the black screen
// alone (warned once per name).
void draw_image_overlay(Core::Name image, float opacity);
} // namespace Lumbra::Renderer::ImageOverlay
