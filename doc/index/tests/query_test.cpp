/*
 * Takes filters from JSON text through compilation to matching, and compares each outcome with a
 * fixed expectation. J parses text and C parses and compiles it; both record a test failure
 * instead of returning an error, so refusal cases call Filter::compile directly. The tests pin the
 * shape of the compiled tree, the exact refusal texts, match results for document and filter
 * pairs, first-match capture, index eligibility and the geo helpers. Filters and documents are
 * built inside the tests that use them, so no state passes from one test to another.
 */
#include "doc/index/query.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/index/paged_field_index.h"

using tavri::Filter;

namespace {

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. Text that
// fails to parse is reported with its content, and the caller goes on with a default Document.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// Reports the refusal message when a filter that should compile does not, then returns a default
// Filter so that the calling test can continue without reading an empty result.
Filter C(std::string_view text) {
    auto f = Filter::compile(J(text));
    EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().message());
    return f ? std::move(*f) : Filter();
}

TEST(FilterCompileTest, Shapes) {
    EXPECT_EQ(C("{}").kind, Filter::Kind::MatchAll);
    EXPECT_EQ(C(R"({"a":1})").kind, Filter::Kind::Field);
    Filter f = C(R"({"a":{"$gt":1,"$lt":5},"b":2})");
    ASSERT_EQ(f.kind, Filter::Kind::And);
    // Two operators on one field become two sibling predicates instead of a nested And, so $gt,
    // $lt and the equality on b give 3 children in the order written. The check is fatal because
    // the lines below index into the vector.
    ASSERT_EQ(f.children.size(), 3u);
    EXPECT_EQ(f.children[0].pred.kind, tavri::FieldPredicate::Kind::Gt);
    EXPECT_EQ(f.children[2].path, "b");
    // $options without $regex adds no predicate, which leaves a filter that accepts everything.
    EXPECT_EQ(C(R"({"a":{"$options":"i"}})").kind, Filter::Kind::MatchAll);
    // Duplicates are dropped by numeric value: 3 and 3.0 count as one, so four listed values
    // become three.
    Filter in = C(R"({"a":{"$in":[3,1,3.0,2]}})");
    EXPECT_EQ(in.pred.values.size(), 3u);
    // In $expr a string starting with a dollar sign names a field, while any other string, such as
    // x, is a literal.
    Filter e = C(R"({"$expr":{"$gt":["$a","x"]}})");
    EXPECT_TRUE(e.left.is_field);
    EXPECT_FALSE(e.right.is_field);
    // A plain object is an equality on its compact JSON text.
    Filter obj = C(R"({"a":{"x":2}})");
    EXPECT_EQ(obj.pred.value.as_string(), R"({"x":2})");
}

// Pins both the error kind and the full text, so rewording a message in the compiler means
// changing the matching row here.
TEST(FilterCompileTest, RefusalMessages) {
    struct Case {
        const char* filter;
        const char* message;
    };
    // Several rows sit just past a limit. $size refuses 2.0 although it is whole, and $near
    // refuses numeric strings. An unknown key beside $gt is an unknown operator, whereas {"x":2}
    // alone is an equality. The ring [0,0],[1,0],[0,0] lists three points but has only two
    // distinct ones, and the ring from -170 to 170 covers 340 degrees of longitude. The box is
    // refused because its first corner exceeds its second. Words such as Some and None are literal
    // parts of the expected messages.
    const Case cases[] = {
        {"5", "query must be a JSON object"},
        {R"({"$and":5})", "$and must be an array"},
        {R"({"$and":[5]})", "query must be a JSON object"},
        {R"({"$nor":{}})", "$nor must be an array"},
        {R"({"a":{"$gt":1,"x":2}})", "unknown operator: x"},
        {R"({"$expr":1})", "$expr must be an object"},
        {R"({"$expr":{}})", "$expr must contain exactly one comparison operator"},
        {R"({"$expr":{"$in":["$a",[]]}})", "$expr: unsupported operator: $in"},
        {R"({"$expr":{"$eq":1}})", "$expr operator value must be a 2-element array"},
        {R"({"$expr":{"$eq":[1]}})", "$expr operator value must have exactly 2 elements"},
        {R"({"a":{"$in":1}})", "$in must be an array"},
        {R"({"a":{"$nin":1}})", "$nin must be an array"},
        {R"({"a":{"$all":1}})", "$all must be an array"},
        {R"({"a":{"$exists":1}})", "$exists must be a boolean"},
        {R"({"a":{"$size":2.0}})", "$size must be a non-negative integer"},
        {R"({"a":{"$size":-1}})", "$size must be a non-negative integer"},
        {R"({"a":{"$type":1}})", "$type must be a string"},
        {R"({"a":{"$mod":1}})", "$mod must be an array [divisor, remainder]"},
        {R"({"a":{"$mod":[1]}})", "$mod must have exactly 2 elements [divisor, remainder]"},
        {R"({"a":{"$mod":[1.5,1]}})", "$mod divisor must be an integer"},
        {R"({"a":{"$mod":[0,1]}})", "$mod divisor must not be zero"},
        {R"({"a":{"$mod":[4,1.5]}})", "$mod remainder must be an integer"},
        {R"({"a":{"$regex":1}})", "$regex must be a string"},
        {R"({"a":{"$not":1}})", "$not must be an object"},
        {R"({"a":{"$not":{}}})", "$not must contain at least one operator"},
        {R"({"l":{"$geoWithin":1}})", "$geoWithin takes an object ($centerSphere, $box or $geometry Polygon)"},
        {R"({"l":{"$geoWithin":{"$centerSphere":[1]}}})", "$centerSphere takes [[lon, lat], radius-in-radians]"},
        {R"({"l":{"$geoWithin":{"$centerSphere":[[0,0],-1]}}})",
         "$centerSphere radius must be a non-negative number of radians"},
        {R"({"l":{"$geoWithin":{"$box":[1]}}})", "$box takes [[minLon, minLat], [maxLon, maxLat]]"},
        {R"({"l":{"$geoWithin":{"$box":[[10,10],[0,0]]}}})", "$box corners must be [min, max] (no antimeridian wrap)"},
        {R"({"l":{"$geoWithin":{"$geometry":1}}})", "$geoWithin $geometry must be a GeoJSON object"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Point"}}}})",
         "$geoWithin $geometry supports Polygon, got Some(\"Point\") \xE2\x80\x94 use $centerSphere for circles"},
        {R"({"l":{"$geoWithin":{"$geometry":{}}}})",
         "$geoWithin $geometry supports Polygon, got None \xE2\x80\x94 use $centerSphere for circles"},
        {R"({"l":{"$geoWithin":{"$center":[]}}})",
         "$geoWithin $center is not supported \xE2\x80\x94 use $centerSphere (spherical), $box, or $geometry Polygon"},
        {R"({"l":{"$geoWithin":{}}})", "$geoWithin needs $centerSphere, $box or $geometry Polygon"},
        {R"({"l":{"$geoIntersects":{}}})", "$geoIntersects takes {\"$geometry\": {...}}"},
        {R"({"l":{"$geoIntersects":{"$geometry":{"type":"Line"}}}})",
         "$geoIntersects supports Polygon and Point geometries, got Some(\"Line\")"},
        {R"({"l":{"$near":[0,0],"$maxDistance":-1}})", "$maxDistance must be a non-negative number of meters"},
        {R"({"l":{"$near":[200,0]}})", "expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got [200,0]"},
        {R"({"l":{"$near":["1","2"]}})", "expected a point ([lon, lat], GeoJSON Point, or {lon, lat}), got [\"1\",\"2\"]"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":1}}}})",
         "Polygon needs a 'coordinates' array of rings"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[]}}}})",
         "Polygon needs at least an exterior ring"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[1]}}}})",
         "Polygon ring must be an array of [lon, lat] points"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]}}}})",
         "Polygon ring needs at least 3 distinct points"},
        {R"({"l":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[[[-170,0],[170,0],[0,10]]]}}}})",
         "Polygon spanning more than 180\xC2\xB0 of longitude is ambiguous \xE2\x80\x94 split it at the antimeridian"},
    };
    for (const auto& c : cases) {
        // Calls compile directly because C would count the expected refusal as a test failure.
        auto f = Filter::compile(J(c.filter));
        // Fatal, since error() may be read only when the result holds no value; the first filter
        // wrongly accepted therefore ends the whole test.
        ASSERT_FALSE(f.has_value()) << c.filter;
        EXPECT_EQ(f.error().kind(), tavri::EngineError::Kind::InvalidQuery);
        EXPECT_EQ(f.error().message(), std::string("invalid query: ") + c.message) << c.filter;
    }
    auto bad = Filter::compile(J(R"({"a":{"$regex":"(ab"}})"));
    ASSERT_FALSE(bad.has_value());
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The text after the prefix is left open.
    EXPECT_EQ(bad.error().message().rfind("invalid query: invalid regex: ", 0), 0u);
    // $near reads its distance inside the $geometry form.
    Filter near = C(R"({"l":{"$near":{"$geometry":{"type":"Point","coordinates":[0,0]},"$maxDistance":100}}})");
    ASSERT_TRUE(near.pred.max_distance.has_value());
    EXPECT_EQ(*near.pred.max_distance, 100);
}

// Pins how paths, arrays and missing fields behave. A dotted path descends through objects but not
// into arrays, not even by position, so a.0.b finds nothing in [{"b":1}]. Equality, $in and $regex
// do not reach into elements; $all, $elemMatch and $size do. A missing field is not equal to null
// and not in [null], yet $ne null and $nin [null] also fail on it, while $ne 1 and $nin [1]
// succeed. A field holding null does exist.
TEST(FilterMatchTest, Table) {
    struct Case {
        const char* doc;
        const char* filter;
        bool want;
    };
    // Across types, booleans order below numbers and strings above them, so "abc" is greater than
    // 5 and true is less than 0. Equality ignores how a number is written, but $type does not: 3.0
    // equals 3 and is still a double. $mod truncates the value and keeps the dividend's sign: -7
    // by 4 leaves -3, and 7.9 becomes 7, leaving 3. A value as large as 1e300 fails $mod, and
    // 1e400 is not even of type number.
    const Case cases[] = {
        {R"({"a":{"b":1}})", R"({"a.b":1})", true},
        {R"({"a":[{"b":1}]})", R"({"a.b":1})", false},
        {R"({"a":[{"b":1}]})", R"({"a.0.b":1})", false},
        {R"({"tags":["x","y"]})", R"({"tags":"x"})", false},
        {R"({"tags":["x","y"]})", R"({"tags":{"$in":["x"]}})", false},
        {R"({"tags":["x","y"]})", R"({"tags":{"$all":["x"]}})", true},
        {R"({"tags":["x","y"]})", R"({"tags":{"$elemMatch":{"$eq":"x"}}})", true},
        {R"({"tags":["x","y"]})", R"({"tags":{"$size":2}})", true},
        {R"({"tags":["x","y"]})", R"({"tags":["x","y"]})", true},
        {R"({"tags":"x"})", R"({"tags":{"$all":["x"]}})", false},
        {R"({"tags":["x"]})", R"({"tags":{"$all":[]}})", false},
        {R"({"n":"abc"})", R"({"n":{"$gt":5}})", true},
        {R"({"n":"abc"})", R"({"n":{"$lt":5}})", false},
        {R"({"n":true})", R"({"n":{"$lt":0}})", true},
        {R"({"d":"2024-03-01T00:00:00Z"})", R"({"d":"2024-03-01"})", true},
        {R"({"n":3})", R"({"n":3.0})", true},
        {R"({"n":3})", R"({"n":{"$type":"int"}})", true},
        {R"({"n":3})", R"({"n":{"$type":"double"}})", false},
        {R"({"n":3.0})", R"({"n":{"$type":"double"}})", true},
        {R"({"n":3.0})", R"({"n":{"$type":"int"}})", false},
        {R"({"n":1e400})", R"({"n":{"$type":"number"}})", false},
        {R"({"n":18446744073709551615})", R"({"n":{"$type":"long"}})", true},
        {R"({"n":-7})", R"({"n":{"$mod":[4,-3]}})", true},
        {R"({"n":7.9})", R"({"n":{"$mod":[4,3]}})", true},
        {R"({"n":1e300})", R"({"n":{"$mod":[4,0]}})", false},
        {R"({"n":5})", R"({"n":{"$mod":[-1,0]}})", true},
        {R"({})", R"({"f":{"$exists":false}})", true},
        {R"({"f":null})", R"({"f":{"$exists":true}})", true},
        {R"({})", R"({"f":{"$nin":[1]}})", true},
        {R"({})", R"({"f":{"$nin":[null]}})", false},
        {R"({})", R"({"f":{"$in":[null]}})", false},
        {R"({})", R"({"f":null})", false},
        {R"({})", R"({"f":{"$ne":null}})", false},
        {R"({})", R"({"f":{"$ne":1}})", true},
        {R"({"a":1})", R"({"$expr":{"$ne":["$a","$b"]}})", false},
        {R"({"a":1})", R"({"$expr":{"$lt":["$a",2]}})", true},
        {R"({"n":7})", R"({"n":{"$not":{"$gt":1,"$lt":5}}})", true},
        {R"({})", R"({"n":{"$not":{"$gt":1,"$lt":5}}})", true},
        {R"({"n":3})", R"({"n":{"$not":{"$gt":1,"$lt":5}}})", false},
        {R"({"s":"Abc"})", R"({"s":{"$regex":"^ab","$options":"mi"}})", true},
        {R"({"s":"Abc"})", R"({"s":{"$regex":"^ab"}})", false},
        {R"({"s":["abc"]})", R"({"s":{"$regex":"a"}})", false},
        {R"({"s":"xbc"})", R"({"s":{"$not":{"$regex":"^A","$options":"i"}}})", true},
        {R"({"a":1})", R"({"$or":[]})", false},
        {R"({"a":1})", R"({"$and":[]})", true},
        {R"({"a":1})", R"({"$nor":[{"a":1}]})", false},
        {R"({"n":[1,{"a":2}]})", R"({"n":{"$elemMatch":{"a":2}}})", true},
        {R"({"n":[1,5]})", R"({"n":{"$elemMatch":{"$gt":3,"$lt":6}}})", true},
        {R"({"loc":[0,0]})", R"({"loc":{"$geoWithin":{"$centerSphere":[[0,1],0.02]}}})", true},
        {R"({"loc":[0,0]})", R"({"loc":{"$geoWithin":{"$centerSphere":[[0,1],0.01]}}})", false},
        {R"({"loc":[0,0]})", R"({"loc":{"$geoWithin":{"$box":[[-1,-1],[0,0]]}}})", true},
        {R"({"loc":[181,0]})", R"({"loc":{"$geoWithin":{"$box":[[-180,-90],[180,90]]}}})", false},
        {R"({"loc":{"lng":0.5,"lat":0.5}})", R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]}}}})", true},
        {R"({"loc":{"type":"Point","coordinates":[3,4]}})", R"({"loc":{"$geoIntersects":{"$geometry":{"type":"Point","coordinates":[3,4]}}}})", true},
        {R"({"loc":[0,0]})", R"({"loc":{"$near":[0,1],"$maxDistance":111000}})", false},
        {R"({"loc":[0,0]})", R"({"loc":{"$near":[0,1],"$maxDistance":111200,"$minDistance":111000}})", true},
    };
    // The logical rows follow from negating or combining whole results. $not covers its operators
    // together: 7 passes $gt 1 but fails $lt 5, so the pair is false and $not is true; a missing
    // field also gives true. An empty $or matches nothing, while an empty $and matches everything.
    for (const auto& c : cases) {
        Filter f = C(c.filter);
        // For the geo rows, [0,0] and [0,1] are one degree apart, about 0.01745 radians: inside a
        // radius of 0.02 and outside 0.01. In metres that distance lies between 111000 and 111200,
        // which the two $near rows bracket. Box edges are inclusive, and longitude 181 is no valid
        // point, so even the whole-world box rejects it.
        EXPECT_EQ(f.matches(J(c.doc)), c.want) << c.doc << " ~ " << c.filter;
    }
    // Polygon with a hole.
    Filter poly = C(R"({"p":{"$geoWithin":{"$geometry":{"type":"Polygon","coordinates":[
        [[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[4,2],[4,4],[2,4],[2,2]]]}}}})");
    EXPECT_TRUE(poly.matches(J(R"({"p":[1,1]})")));
    // [3,3] is inside the outer ring but also inside the hole spanning 2 to 4, so it is not within
    // the polygon; [1,1] misses the hole.
    EXPECT_FALSE(poly.matches(J(R"({"p":[3,3]})")));
    EXPECT_FALSE(poly.matches(J(R"({"p":[11,5]})")));
}

// capture_match serves as a scan callback: it stores a matching document in the slot and returns
// whether the scan should go on.
TEST(FilterMatchTest, CaptureMatchKeepsFirst) {
    Filter f = C(R"({"a":{"$gte":5}})");
    std::optional<std::pair<uint64_t, base::Document>> slot;
    std::vector<std::pair<uint64_t, int>> docs = {{3, 1}, {5, 5}, {7, 9}};
    int evaluated = 0;
    for (auto [id, a] : docs) {
        auto doc = std::make_shared<const base::Document>(J("{\"a\":" + std::to_string(a) + "}"));
        ++evaluated;
        auto more = f.capture_match(slot, id, doc);
        ASSERT_TRUE(more.has_value());
        // False means a match was captured. Document 3 has a=1 and continues, document 5 has a=5
        // and stops, so document 7 is not evaluated and the count ends at 2.
        if (!*more) break;
    }
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->first, 5u);
    EXPECT_EQ(evaluated, 2);
    // A document that does not match asks for more input and leaves an already filled slot
    // untouched.
    auto miss = f.capture_match(slot, 9, std::make_shared<const base::Document>(J(R"({"a":1})")));
    EXPECT_TRUE(*miss);
    EXPECT_EQ(slot->first, 5u);
}

// The set names the indexed fields. Equality, $in and range predicates on them qualify; $ne, $nor
// and $expr do not, even when their fields are listed.
TEST(FilterMatchTest, IndexEligible) {
    std::unordered_set<std::string> ab = {"a", "b"};
    // One unsuitable child rules out the whole conjunction: a=1 qualifies by itself, as the next
    // check shows, but $ne on b does not.
    EXPECT_FALSE(C(R"({"a":1,"b":{"$ne":2}})").index_eligible(ab));
    EXPECT_TRUE(C(R"({"a":1,"b":{"$gt":2}})").index_eligible(ab));
    EXPECT_FALSE(C(R"({"$nor":[{"a":1}]})").index_eligible(ab));
    EXPECT_FALSE(C(R"({"$expr":{"$eq":["$a",1]}})").index_eligible(ab));
    EXPECT_TRUE(C("{}").index_eligible(ab));
    EXPECT_FALSE(C(R"({"c":1})").index_eligible(ab));
    // An $or qualifies here because both of its branches do.
    EXPECT_TRUE(C(R"({"$or":[{"a":{"$in":[1,2]}},{"b":{"$lte":3}}]})").index_eligible(ab));
}

TEST(GeoTest, GeohashAndOrdering) {
    EXPECT_EQ(tavri::geo::geohash_encode(0, 0, 9), "s00000000");
    // Arguments are longitude, latitude and hash length, in that order; swapping the first two
    // would encode a different place.
    EXPECT_EQ(tavri::geo::geohash_encode(-5.6, 42.6, 5), "ezs42");
    std::vector<base::Document> docs = {J(R"({"p":[0,2]})"), J(R"({})"), J(R"({"p":[0,1]})")};
    tavri::GeoPoint centre{0, 0};
    // The comparator must place documents lacking the point after those that have it, or the empty
    // document would not end up last. The other two are one and two degrees from the centre.
    std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
        return tavri::geo::distance_less("p", centre, a, b);
    });
    EXPECT_EQ(docs[0].to_json(), R"({"p":[0,1]})");
    EXPECT_EQ(docs[1].to_json(), R"({"p":[0,2]})");
    EXPECT_EQ(docs[2].to_json(), "{}");
}

}  // namespace
