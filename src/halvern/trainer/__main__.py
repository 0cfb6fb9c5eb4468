from halvern.trainer import main
main()
