// Builds a GTK window frame around a content widget: a title bar above the page, and eight
// input-only zones laid over the edges. Presses and clicks go through the engine::WindowControls
// passed in, which starts the move or resize, minimises or closes, while a few title-bar actions
// act on the GTK window directly. The frame's constructor wires the parts together, and the
// overlay then asks it for each zone's place whenever space is allocated. The controls are held by
// reference, so they must outlive these widgets.
#define G_LOG_DOMAIN "tarnivex-client"

#include "ui/window_frame.h"

#include <gtkmm/settings.h>
#include <gtkmm/window.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/app_theme.h"
#include "ui/brand_icons.h"
#include "ui/fonts.h"
#include "ui/keyboard_focus.h"

namespace tarnivex::client {

namespace {

// The icon font's code points in our design.
constexpr char32_t kSettingsIcon = 57780;
constexpr char32_t kMinimizeIcon = 58008;
constexpr char32_t kCloseIcon = 57647;

// The prefix already ends in the root slash, so asset is given without a leading one.
std::string ResourcePath(const char* asset) {
  return std::string("resource:///") + asset;
}

}  // namespace

// Hover outranks keyboard focus: a focused close button under the pointer gets kDestructiveHover
// for its glyph while on_draw still outlines it in palette.outline. Without hover, a destructive
// button is coloured like the others.
Rgba WindowButtonIconColour(const BrandPalette& palette, bool hovered, bool destructive,
                            bool keyboardFocused) {
  if (hovered && destructive)
    return kDestructiveHover;
  if (hovered)
    return palette.accent;
  if (keyboardFocused)
    return palette.outline;
  return palette.textMuted;
}

// --- _LinuxWindowButton ------------------------------------------------------

_LinuxWindowButton::_LinuxWindowButton(std::string label, char32_t icon,
                                       std::function<void()> onPressed, bool isDestructive)
    : label_(std::move(label)),
      icon_(icon),
      onPressed_(std::move(onPressed)),
      isDestructive_(isDestructive) {
  get_style_context()->add_class("window-button");
  set_size_request(kSize, kSize);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_has_tooltip(false);
  // An empty std::function converts to false, so a button built without an action is insensitive
  // from the start.
  set_sensitive(static_cast<bool>(onPressed_));
  get_accessible()->set_name(label_);
}

bool _LinuxWindowButton::hovered() const {
  return IsHovered(*this);
}

bool _LinuxWindowButton::keyboardFocused() const {
  return IsKeyboardFocused(*this);
}

// GTK emits this when the button is put under a toplevel or taken out of one, so the focus redraw
// is attached again for the hierarchy it is in now.
void _LinuxWindowButton::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Button::on_hierarchy_changed(previous);
  focusVisible_.Follow(*this);
}

bool _LinuxWindowButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Neither the toolkit's background nor its focus ring: the square, the
  // glyph and the outline are the button's whole look.
  const BrandPalette palette = PaletteOf(*this);
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  const bool focused = keyboardFocused();
  if (focused) {
    setSourceRgba(cr, palette.outline);
    cr->set_line_width(kFocusOutlineWidth);
    cr->set_antialias(Cairo::ANTIALIAS_NONE);
    // A stroke is centred on its path, so the rectangle moves in by half the line width and
    // shrinks by a whole one. At 32 wide with a 1.5 line it runs from 0.75 to 31.25, and the
    // stroke's outer edge meets the button's bounds.
    const double inset = kFocusOutlineWidth / 2;
    cr->rectangle(inset, inset, width - kFocusOutlineWidth, height - kFocusOutlineWidth);
    cr->stroke();
    // The same context draws the glyph next, so the hard edges wanted for the outline must not
    // carry over to it.
    cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  }
  DrawIconGlyph(*this, cr, PixelIconText(icon_), kIconSize,
                WindowButtonIconColour(palette, hovered(), isDestructive_, focused));
  return true;
}

// Code can emit a click even on an insensitive button, and calling an empty std::function would
// throw std::bad_function_call.
void _LinuxWindowButton::on_clicked() {
  if (onPressed_)
    onPressed_();
}

// --- BrandLogo --------------------------------------------------------------

BrandLogo::BrandLogo()
    : light_(loadBrandPicture(ResourcePath(kBrandLogoLight))),
      dark_(loadBrandPicture(ResourcePath(kBrandLogoDark))) {
  auto accessible = get_accessible();
  accessible->set_name("Tarnivex");
  accessible->set_role(Atk::ROLE_IMAGE);
}

void BrandLogo::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // It may shrink to nothing rather than push the window buttons out.
  minimum = 0;
  natural = kWidth;
}

// Minimum and natural are equal, so only the width gives way when space is short.
void BrandLogo::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = kHeight;
}

// Both pictures are loaded once in the constructor and the choice is made at each draw, so a
// change of theme needs only a redraw.
bool BrandLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const char* asset = brandHorizontalAsset(ThemeOf(*this));
  shownAsset_ = asset;
  const Cairo::RefPtr<Cairo::Surface>& picture =
      std::string_view(asset) == kBrandLogoDark ? dark_ : light_;
  // The pixel size is known only for an image surface. A null picture or another kind of surface
  // leaves the area blank.
  auto image = Cairo::RefPtr<Cairo::ImageSurface>::cast_dynamic(picture);
  if (!image || image->get_width() <= 0 || image->get_height() <= 0)
    return true;
  const double boxWidth = std::min<double>(get_allocated_width(), kWidth);
  const double boxHeight = std::min<double>(get_allocated_height(), kHeight);
  // The smaller ratio keeps the proportions. A 344 × 96 picture in the full box gives 0.5 both
  // ways; if only 86 of width is left, the scale is 0.25 and it is drawn 86 × 24.
  const double scale = std::min(boxWidth / image->get_width(), boxHeight / image->get_height());
  // Scaling by zero would give a matrix with no inverse and put the cairo context in an error
  // state.
  if (scale <= 0)
    return true;
  const double drawnWidth = image->get_width() * scale;
  const double drawnHeight = image->get_height() * scale;
  cr->save();
  // Centres the picture. This comes before the scaling, so the offset is in widget units and not
  // in picture pixels.
  cr->translate((get_allocated_width() - drawnWidth) / 2,
                (get_allocated_height() - drawnHeight) / 2);
  cr->scale(scale, scale);
  cr->set_source(picture, 0, 0);
  // The filter belongs to the pattern that set_source has just created, so it can only be set
  // after that call.
  auto pattern = Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(cr->get_source());
  if (pattern)
    pattern->set_filter(Cairo::FILTER_NEAREST);
  cr->paint();
  cr->restore();
  return true;
}

// --- _WindowResizeZone --------------------------------------------------------

_WindowResizeZone::_WindowResizeZone(GdkWindowEdge edge, engine::WindowControls& controls)
    : Glib::ObjectBase("TarnivexWindowResizeZone"), edge_(edge), controls_(controls) {
  // The widget borrows its parent's window, so its allocation is in that window's coordinates and
  // can be used unchanged to place input_.
  set_has_window(false);
}

_WindowResizeZone::~_WindowResizeZone() = default;

const char* _WindowResizeZone::cursorName() const {
  switch (edge_) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  // Reached only by a value outside the eight enumerators.
  return "default";
}

// Does the base handler's work itself, marking the widget realised and giving it the parent's
// window, and then creates input_ as a child of that window.
void _WindowResizeZone::on_realize() {
  GtkWidget* widget = gobj();
  gtk_widget_set_realized(widget, TRUE);
  GdkWindow* parent = gtk_widget_get_parent_window(widget);
  // The widget takes over this reference and the base on_unrealize drops it, so the parent's
  // window needs an extra one here.
  gtk_widget_set_window(widget, GDK_WINDOW(g_object_ref(parent)));

  // The zone draws nothing, so an input-only window on top of whatever lies
  // beneath is all it needs: it takes the pointer and shows the cursor.
  GtkAllocation allocation;
  // A size allocated before realisation could not reach input_, so it is read back here.
  gtk_widget_get_allocation(widget, &allocation);
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.x = allocation.x;
  attributes.y = allocation.y;
  attributes.width = allocation.width;
  attributes.height = allocation.height;
  attributes.event_mask = gtk_widget_get_events(widget) | GDK_BUTTON_PRESS_MASK |
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
  attributes.cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursorName());
  // If no cursor could be made for the name, the attribute is left out and the zone shows the
  // parent window's pointer.
  const int mask = GDK_WA_X | GDK_WA_Y | (attributes.cursor ? GDK_WA_CURSOR : 0);
  input_ = gdk_window_new(parent, &attributes, mask);
  if (attributes.cursor)
    g_object_unref(attributes.cursor);
  // Events on input_ are delivered to this widget only once the window is registered with it;
  // on_unrealize has to undo this.
  gtk_widget_register_window(widget, input_);
}

// Undoes on_realize in reverse: input_ is unregistered before it is destroyed, and the base then
// drops the parent's window. Clearing input_ makes the other handlers skip it until the widget is
// realised again.
void _WindowResizeZone::on_unrealize() {
  if (input_) {
    gtk_widget_unregister_window(gobj(), input_);
    gdk_window_destroy(input_);
    input_ = nullptr;
  }
  Gtk::Widget::on_unrealize();
}

// The base handler does not know of input_, so showing and hiding it has to follow the mapping
// here and in on_unmap.
void _WindowResizeZone::on_map() {
  Gtk::Widget::on_map();
  if (input_)
    gdk_window_show(input_);
}

void _WindowResizeZone::on_unmap() {
  if (input_)
    gdk_window_hide(input_);
  Gtk::Widget::on_unmap();
}

// May run before realisation: the stored allocation is then what on_realize reads, while later
// calls move input_ at once.
void _WindowResizeZone::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  if (input_)
    gdk_window_move_resize(input_, allocation.get_x(), allocation.get_y(), allocation.get_width(),
                           allocation.get_height());
}

// The resize starts on the press itself, with no drag threshold. The extra event GDK sends for a
// double click fails the type check and is passed on.
bool _WindowResizeZone::on_button_press_event(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY)
    return false;
  controls_.StartResizeDrag(edge_, static_cast<int>(event->button), static_cast<int>(event->x_root),
                            static_cast<int>(event->y_root), event->time);
  return true;
}

// --- _WindowMoveRegion -------------------------------------------------------

_WindowMoveRegion::_WindowMoveRegion(engine::WindowControls& controls) : controls_(controls) {
  set_visible_window(false);
  // Above the logo and badge, so the whole region takes the pointer.
  set_above_child(true);
  set_hexpand(true);
  // Button-1 motion is requested instead of all motion, so the region is not woken by a pointer
  // that merely passes over it.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
}

bool _WindowMoveRegion::on_button_press_event(GdkEventButton* event) {
  if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS) {
    if (GtkWindow* window = controls_.CurrentWindow()) {
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_show_window_menu(gdk, reinterpret_cast<GdkEvent*>(event));
    }
    // The click is consumed even when there is no window to show a menu for.
    return true;
  }
  if (event->button != GDK_BUTTON_PRIMARY)
    return false;
  // GDK sends the second press as a plain GDK_BUTTON_PRESS first and this event after it, so
  // pressed_ has just been set again. Clearing it keeps a small movement after the double click
  // from starting a drag.
  if (event->type == GDK_2BUTTON_PRESS) {
    pressed_ = false;
    RunTitleBarAction(event);
    return true;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    // The move starts once the pointer has moved beyond the drag threshold,
    // so that a double click still reaches us.
    pressed_ = true;
    // Root coordinates do not depend on where the window lies, so they can be compared with those
    // of later motion events.
    pressX_ = event->x_root;
    pressY_ = event->y_root;
  }
  return true;
}

bool _WindowMoveRegion::on_button_release_event(GdkEventButton* event) {
  if (event->button == GDK_BUTTON_PRIMARY)
    pressed_ = false;
  return false;
}

bool _WindowMoveRegion::on_motion_notify_event(GdkEventMotion* event) {
  // The button state is checked as well, because a release that never reached this widget would
  // leave pressed_ set.
  if (!pressed_ || !(event->state & GDK_BUTTON1_MASK))
    return false;
  // Used only when the widget has no settings object to ask.
  int threshold = 8;
  if (auto settings = get_settings())
    threshold = settings->property_gtk_dnd_drag_threshold().get_value();
  // The straight-line distance counts. With a threshold of 8, moving 5 right and 5 down is about
  // 7.1 and still waits, while 6 and 6 is about 8.5 and starts the drag.
  if (std::hypot(event->x_root - pressX_, event->y_root - pressY_) < threshold)
    return true;
  // Cleared before the hand-over, since the release may not come back here once the window manager
  // has the pointer, and further motion must not start a second drag. The drag is given the point
  // of the press, not the current one.
  pressed_ = false;
  controls_.StartMoveDrag(GDK_BUTTON_PRIMARY, static_cast<int>(pressX_), static_cast<int>(pressY_),
                          event->time);
  return true;
}

void _WindowMoveRegion::RunTitleBarAction(GdkEventButton* event) {
  GtkWindow* window = controls_.CurrentWindow();
  if (!window)
    return;
  // This default stands when the setting cannot be read or is null. A value that matches no branch
  // below, such as "none", does nothing.
  Glib::ustring action = "toggle-maximize";
  if (auto settings = get_settings()) {
    gchar* value = nullptr;
    // g_object_get returns a newly allocated copy of the string, which is why it is freed below;
    // g_free accepts null.
    g_object_get(settings->gobj(), "gtk-titlebar-double-click", &value, nullptr);
    if (value)
      action = value;
    g_free(value);
  }
  // The actions GTK's own title bars run.
  if (action == "toggle-maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (action == "minimize") {
    controls_.Minimize();
  } else if (action == "lower") {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
      gdk_window_lower(gdk);
  } else if (action == "menu") {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
      gdk_window_show_window_menu(gdk, reinterpret_cast<GdkEvent*>(event));
  }
}

// --- _LinuxWindowFrame ---------------------------------------------------------

_LinuxWindowFrame::_LinuxWindowFrame(std::string environmentBadge,
                                     std::function<void()> onOpenSettings, Gtk::Widget& content,
                                     engine::WindowControls& controls)
    : controls_(controls),
      moveRegion_(controls),
      settings_("Ajustes", kSettingsIcon, std::move(onOpenSettings), false),
      minimize_("Minimizar", kMinimizeIcon,
                controls.CurrentWindow() ? std::function<void()>([this] { controls_.Minimize(); })
                                         : std::function<void()>(),
                false),
      close_("Cerrar", kCloseIcon,
             controls.CurrentWindow() ? std::function<void()>([this] { controls_.Close(); })
                                      : std::function<void()>(),
             true) {
  set_name("window-frame");

  titleBar_.get_style_context()->add_class("title-bar");
  titleBar_.set_size_request(-1, kTitleBarHeight);
  moveRegion_.set_margin_start(8);
  logo_.set_valign(Gtk::ALIGN_CENTER);
  badge_.set_text(environmentBadge);
  badge_.get_style_context()->add_class("environment-badge");
  badge_.set_valign(Gtk::ALIGN_CENTER);
  badge_.set_margin_start(4);
  brand_.pack_start(logo_, true, true);
  brand_.pack_start(badge_, false, false);
  // Aligned to the start, the logo and badge take no more than their natural width, while
  // moveRegion_ around them still fills the rest of the bar and keeps it draggable.
  brand_.set_halign(Gtk::ALIGN_START);
  moveRegion_.add(brand_);
  titleBar_.pack_start(moveRegion_, true, true);
  // The buttons are siblings of moveRegion_ and not its children, because its event window lies
  // above its children and would take their clicks.
  titleBar_.pack_start(settings_, false, false);
  titleBar_.pack_start(minimize_, false, false);
  titleBar_.pack_start(close_, false, false);
  close_.set_margin_end(2);

  column_.pack_start(titleBar_, false, false);
  content.set_hexpand(true);
  content.set_vexpand(true);
  column_.pack_start(content, true, true);
  set_visible_window(false);
  overlay_.add(column_);
  add(overlay_);

  // The frame lies inside the resize region: eight zones over its edges
  // and corners.
  for (int edge = GDK_WINDOW_EDGE_NORTH_WEST; edge <= GDK_WINDOW_EDGE_SOUTH_EAST; ++edge) {
    // GDK numbers the edges from 0 for north-west to 7 for south-east, so the edge doubles as the
    // index into zones_, which resizeZone relies on.
    auto zone = std::make_unique<_WindowResizeZone>(static_cast<GdkWindowEdge>(edge), controls_);
    overlay_.add_overlay(*zone);
    overlay_.set_overlay_pass_through(*zone, false);
    // The frame owns the zones. zones_ is declared after overlay_, so the zones are destroyed
    // first, while the overlay they sit in still exists.
    zones_[edge] = std::move(zone);
  }
  // GtkOverlay asks this for each overlay child when it allocates space. The handler is connected
  // ahead of the default one, so returning true replaces placement by alignment and margins, and
  // false leaves an unknown child to it.
  overlay_.signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& rectangle) {
        for (const auto& zone : zones_) {
          if (zone.get() == child) {
            const Gdk::Rectangle local = ZoneRectangle(zone->edge(), overlay_.get_allocated_width(),
                                                       overlay_.get_allocated_height());
            rectangle = local;
            return true;
          }
        }
        return false;
      },
      false);
  show_all();
}

// The index is not range-checked, so edge must be one of the eight enumerators. The constructor
// has filled every slot.
_WindowResizeZone& _LinuxWindowFrame::resizeZone(GdkWindowEdge edge) {
  return *zones_[edge];
}

// Corners are placed first and the sides fill what lies between, so zones never overlap. At 800 ×
// 600 the north zone is 784 × 8 at (8, 0) and the south-east corner 8 × 8 at (792, 592). At a
// width of 10, across is 5 and the north and south zones are 0 wide.
Gdk::Rectangle _LinuxWindowFrame::ZoneRectangle(GdkWindowEdge edge, int width, int height) {
  const int across = std::min(kEdgeSize, width / 2);
  const int down = std::min(kEdgeSize, height / 2);
  const int middleWidth = std::max(0, width - 2 * across);
  const int middleHeight = std::max(0, height - 2 * down);
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return {0, 0, across, down};
    case GDK_WINDOW_EDGE_NORTH:
      return {across, 0, middleWidth, down};
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return {width - across, 0, across, down};
    case GDK_WINDOW_EDGE_WEST:
      return {0, down, across, middleHeight};
    case GDK_WINDOW_EDGE_EAST:
      return {width - across, down, across, middleHeight};
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return {0, height - down, across, down};
    case GDK_WINDOW_EDGE_SOUTH:
      return {across, height - down, middleWidth, down};
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return {width - across, height - down, across, down};
  }
  return {0, 0, 0, 0};
}

}  // namespace tarnivex::client
