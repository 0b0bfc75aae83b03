library(testthat)
library(lomvara)

test_check("lomvara")
