# The tests that run longest in the sanitized Test build, with their seconds in a parallel run.
# tavri_test_cost() turns them into CTest COST values, so a parallel run starts them first. Only
# the order of the run depends on these numbers: refresh them from
# build/test/Testing/Temporary/CTestCostData.txt when a test's length changes a lot.
set(_costs
  sql.partial_aggregate_test 45
  e2e.test_s3_api 37
  sql.window_column_road_test 33
  e2e.test_tavmem 31
  sql.cte_limits_test 30
  e2e.test_cluster_partition 30
  e2e.test_cluster_crash 45
  sql.database_test 27
  e2e.test_cluster_linearizable 22
  e2e.test_accounts 22
  sql.parallel_scan_pin_test 19
  e2e.test_postgrest_crash 19
  doc.pipeline_graph_test 18
  sql.read_plan_test 17
)
while(_costs)
  list(POP_FRONT _costs _name _seconds)
  set(TAVRI_TEST_COST_${_name} ${_seconds})
endwhile()
