/*
 * Holds parsed diagrams as plain value types with no pointers between them, so a whole diagram can
 * be copied or moved. A parser fills one record such as ClassDiagram, which travels as an
 * alternative of the Diagram variant, and a layout then works out coordinates from it. Because
 * links between records are ids or list positions, reordering or erasing list entries can break
 * them without a compile error. Optional fields keep "not written" apart from zero or empty text.
 */
#pragma once
// The parsed diagram: one plain record per diagram kind, handed by value from the parser to the layouts.
// Records refer to each other only by text id or list index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::mermaid::model {

using Lines = std::vector<std::string>;

// Wraps the enum in a struct so that parse can be a static member, while the implicit conversions
// still allow `d = Direction::LR` and a switch over a Direction. The default NotGiven lets a
// consumer tell an absent direction from a written TB.
struct Direction {
    enum Value : std::uint8_t { TB = 0, BT = 1, LR = 2, RL = 3, NotGiven = 4 };
    Value value = NotGiven;

    constexpr Direction() = default;
    constexpr Direction(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    // " lr " is LR, "v" is TB, "^" is BT; anything unknown is NotGiven.
    static Direction parse(std::string_view text);
};

// An unset field means the property was not given; parse_style_props also leaves it unset when the
// value is empty. Values stay as the written text, not parsed colours.
struct NodeStyle {
    std::optional<std::string> fill;
    std::optional<std::string> stroke;
    std::optional<std::string> color;
    bool operator==(const NodeStyle&) const = default;
};

// The numbers matter beyond this enum: LaidNode stores the shape as a bare uint8_t, so renumbering
// changes what is drawn there. parse_shaped_label yields the values 0 to 12, not TextOnly or
// Actor.
enum class NodeShape : std::uint8_t {
    Rectangle = 0,
    Rounded = 1,
    Stadium = 2,
    Subroutine = 3,
    Cylinder = 4,
    Circle = 5,
    Rhombus = 6,
    Hexagon = 7,
    LeanRight = 8,
    LeanLeft = 9,
    Trapezoid = 10,
    InvTrapezoid = 11,
    Flag = 12,
    TextOnly = 13,
    Actor = 14,
};

// ---- Flowchart ----

struct Node {
    std::string id;
    Lines label;
    std::vector<std::string> classes;
    NodeShape shape = NodeShape::Rectangle;
};

struct Edge {
    std::string from;
    std::string to;
    std::optional<Lines> label;
    std::uint32_t extra_len = 0;
    std::uint8_t line = 0;   // 0 solid, 1 dotted, 2 thick
    std::uint8_t start = 0;  // 0 none, 1 arrowhead, 2 circle, 3 cross
    std::uint8_t end = 0;
};

struct Subgraph {
    // Optional because 0 is a valid position and cannot double as "no parent".
    std::optional<std::size_t> parent;
    std::string id;
    Lines title;
    std::vector<std::string> members;
    Direction direction;
};

struct Flowchart {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::vector<Subgraph> subgraphs;
    // Pairs in a list keep their insertion order and may repeat a name, so a lookup has to scan
    // and decide which entry wins.
    std::vector<std::pair<std::string, NodeStyle>> class_defs;
    std::vector<std::pair<std::string, NodeStyle>> node_styles;
    // Starts as TB, unlike the directions of Subgraph, ClassDiagram and StateDiagram, which start
    // as NotGiven.
    Direction direction = Direction::TB;
};

// ---- Sequence ----

struct Participant {
    std::string id;
    Lines label;
    bool actor = false;
};

struct Message {
    std::string from;
    std::string to;
    std::optional<Lines> label;
    bool dashed = false;
    bool activate = false;
    bool deactivate = false;
};

struct Note {
    std::vector<std::string> participants;
    Lines lines;
    std::size_t at = 0;
    std::uint8_t placement = 0;  // 0 over, 1 left of, 2 right of
};

struct SequenceFrame {
    std::uint8_t kind = 0;  // 0 loop, 1 alt, 2 opt, 3 par, 4 critical, 5 break, 6 rect
    Lines label;
    std::vector<std::pair<std::string, std::size_t>> sections;
    std::size_t start = 0;
    std::size_t end = 0;
};

struct Sequence {
    std::vector<Participant> participants;
    std::vector<Message> messages;
    std::vector<SequenceFrame> frames;
    std::vector<Note> notes;

    std::optional<std::size_t> participant_index(std::string_view id) const;
};

// ---- Class, state, ER ----

enum class ClassRelKind : std::uint8_t {
    // The class parser produces 0 to 3 from tokens with their marker on the `from` side (`A <|--
    // B`, `A *-- B`), 4 and 5 from tokens with the arrowhead on the `to` side (`A ..> B`), and 6
    // and 7 from plain lines.
    Inheritance = 0,
    Composition = 1,
    Aggregation = 2,
    Realization = 3,
    Dependency = 4,
    Association = 5,
    Link = 6,
    DashedLink = 7,
};

struct ClassMember {
    std::string text;
};

// The class parser keeps ids unique within one ClassDiagram, uses the id as label when no other
// text is written, and stores the annotation without its << and >>.
struct ClassDef {
    std::string id;
    Lines label;
    std::optional<std::string> annotation;
    std::vector<ClassMember> members;
};

// `from` and `to` keep the written left-to-right order, whichever side the marker is on. They may
// name classes without a ClassDef, since a relation does not add one.
struct ClassRelEdge {
    std::string from;
    std::string to;
    std::optional<std::string> from_mult;
    std::optional<std::string> to_mult;
    // `A --> B :` gives an engaged but empty list, so test for emptiness as well as presence.
    std::optional<Lines> label;
    ClassRelKind kind = ClassRelKind::Association;
};

struct ClassDiagram {
    std::vector<ClassDef> classes;
    std::vector<ClassRelEdge> relations;
    Direction direction;
};

struct StateDef {
    std::string id;
    Lines label;
    std::uint8_t kind = 0;
    // States form a tree owned by value: copying a StateDef copies its whole subtree, and
    // references into a list can dangle once that list grows.
    std::vector<StateDef> children;
};

struct StateTransition {
    std::string from;
    std::string to;
    std::optional<Lines> label;
};

struct StateDiagram {
    std::vector<StateDef> states;
    std::vector<StateTransition> transitions;
    Direction direction;
};

struct ErAttribute {
    std::string type;
    std::string name;
    // A list because one attribute can carry several keys: {0, 1} is both primary and foreign.
    std::vector<std::uint8_t> keys;  // 0 PK, 1 FK, 2 UK
    std::optional<std::string> comment;
};

struct ErEntity {
    std::string name;
    std::vector<ErAttribute> attributes;
};

struct ErRelation {
    std::string from;
    std::string to;
    std::uint8_t from_card = 4;  // 0 exactly one, 1 zero or one, 2 one or more, 3 zero or more, 4 unknown
    std::uint8_t to_card = 4;
    bool identifying = true;
    std::optional<Lines> label;
};

struct ErDiagram {
    std::vector<ErEntity> entities;
    std::vector<ErRelation> relations;
};

// ---- Chart kinds ----

struct PieChart {
    std::optional<Lines> title;
    std::vector<std::pair<Lines, float>> slices;
};

struct GanttTask {
    Lines label;
    // The default 0 does not prove that a section exists: Gantt::sections may be empty, so compare
    // with its size before indexing.
    std::size_t section = 0;
    float start = 0;
    float duration = 0;
    bool done = false;
    bool active = false;
    bool crit = false;
};

struct Gantt {
    std::optional<Lines> title;
    std::vector<Lines> sections;
    std::vector<GanttTask> tasks;
};

struct Timeline {
    std::optional<Lines> title;
    std::vector<std::pair<Lines, std::vector<Lines>>> periods;
};

struct JourneyTask {
    std::string label;
    std::vector<std::string> actors;
    std::size_t section = 0;
    float score = 0;
};

struct Journey {
    std::optional<Lines> title;
    std::vector<std::string> sections;
    std::vector<JourneyTask> tasks;
};

struct MindmapNode {
    Lines label;
    std::size_t depth = 0;
    NodeShape shape = NodeShape::Rectangle;
    // The node the indentation nests it under (an index into the map's nodes); none for a root.
    std::optional<std::size_t> parent;
};

struct Mindmap {
    // A flat list whose nesting lives in `depth` and `parent`. Inserting or removing a node before
    // others shifts the positions their parents refer to.
    std::vector<MindmapNode> nodes;
};

// With both fields unset this is also what a default-constructed GitCommand holds, being the first
// alternative.
struct GitCommit {
    std::optional<std::string> id;
    std::optional<std::string> tag;
};
// A type of its own although it wraps one string: the variant tells a branch from a checkout or a
// merge by type, which the text alone could not.
struct GitBranch {
    std::string name;
};
struct GitCheckout {
    std::string name;
};
struct GitMerge {
    std::string branch;
};
struct GitCherryPick {
    std::string text;
};
using GitCommand = std::variant<GitCommit, GitBranch, GitCheckout, GitMerge, GitCherryPick>;

struct GitGraph {
    // Commands in sequence, not a resolved graph: what a commit or merge attaches to depends on
    // the commands before it.
    std::vector<GitCommand> commands;
};

struct QuadrantPoint {
    Lines label;
    float x = 0;
    float y = 0;
};

struct QuadrantChart {
    std::optional<Lines> title;
    std::optional<Lines> x_left;
    std::optional<Lines> x_right;
    std::optional<Lines> y_bottom;
    std::optional<Lines> y_top;
    std::optional<Lines> quadrants[4];
    std::vector<QuadrantPoint> points;
};

struct XySeries {
    enum Kind : std::uint8_t { Bar = 0, Line = 1 };
    Kind kind = Bar;
    std::vector<float> values;
};

struct XyChart {
    std::optional<Lines> title;
    std::optional<Lines> x_title;
    std::optional<Lines> y_title;
    std::vector<std::string> x_categories;
    // The bounds are unset independently, so a chart can fix one end, and 0 remains usable as a
    // real bound.
    std::optional<float> y_min;
    std::optional<float> y_max;
    std::vector<XySeries> series;
};

// Tag order is fixed: the index of each alternative is the diagram kind's number.
using Diagram = std::variant<Flowchart, Sequence, ClassDiagram, StateDiagram, ErDiagram, PieChart, Gantt,
                             Timeline, Journey, GitGraph, Mindmap, QuadrantChart, XyChart>;

}  // namespace quarn::mermaid::model
