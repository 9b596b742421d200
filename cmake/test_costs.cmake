# The tests that run longest in the sanitized Test build, with their seconds in a parallel run.
# tavri_test_cost() turns them into CTest COST values, so a parallel run starts them first. Only
# the order of the run depends on these numbers: refresh them from
# build/test/Testing/Temporary/CTestCostData.txt when a test's length changes a lot.
set(_costs
  sql.cte_limits_test 40
  e2e.test_crash_restart 124
  doc.engine_crash_test 103
  e2e.test_broker_crash 93
  e2e.test_cluster_snapshot 66
  doc.pipeline_graph_test 30
  doc.pipeline_ohlcv_test 15
  doc.vector_test 110
  doc.btree_storage_scan_test 79
  doc.pipeline_densify_test 4
  sql.partial_aggregate_test 55
)
while(_costs)
  list(POP_FRONT _costs _name _seconds)
  set(TAVRI_TEST_COST_${_name} ${_seconds})
endwhile()
